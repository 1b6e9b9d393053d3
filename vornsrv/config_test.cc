// Settings: vornsrv.conf (backend settings and serve's), the flags over it,
// and where a password may not go.
#include "vornsrv/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "vornsrv/serve_settings.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using testing::TempDir;

void Write(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(Config, ParsesKeysCommentsAndBlanks) {
  auto s = ParseConfig(
      "# the shared backend\n"
      "\n"
      "store = postgresql://vorn@db.example.org:5432/vorn?sslmode=verify-full\n"
      "  blocks=rados:vorn/blocks  \n"
      "store-password-file = /etc/vornsrv/pg-password\r\n"
      "ceph-conf = /etc/ceph/ceph.conf\n"
      "ceph-user = client.vorn\n"
      "db-connections = 24",
      "f");
  ASSERT_TRUE(s) << s.error().msg;
  EXPECT_EQ(s->store.store, "postgresql://vorn@db.example.org:5432/vorn?sslmode=verify-full");
  EXPECT_EQ(s->store.blocks, "rados:vorn/blocks");
  EXPECT_EQ(s->store.passwordFile, "/etc/vornsrv/pg-password");
  EXPECT_EQ(s->store.cephConf, "/etc/ceph/ceph.conf");
  EXPECT_EQ(s->store.cephUser, "client.vorn");
  EXPECT_EQ(s->store.dbConnections, "24");
}

TEST(Config, ServeSettingsApplyToTheServer) {
  auto c = ParseConfig(
      "store = sqlite\n"
      "trusted-proxies = 10.0.0.5, 10.1.0.0/16 fd00::/8\n"
      "signin-timeout = 7\n"
      "idle-timeout = 90\n"
      "write-timeout = 20\n"
      "max-signing-in = 100\n"
      "max-signing-in-per-address = 4\n"
      "max-per-account = 32\n",
      "f");
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(c->store.store, "sqlite");
  ServerOptions opts;
  for (const auto& [name, value] : c->serve) ASSERT_TRUE(ApplyServeSetting(opts, name, value)) << name;
  EXPECT_EQ(c->serve.size(), kServeSettingNames.size());
  EXPECT_EQ(opts.signinTimeout, std::chrono::seconds(7));
  EXPECT_EQ(opts.idleTimeout, std::chrono::seconds(90));
  EXPECT_EQ(opts.writeTimeout, std::chrono::seconds(20));
  EXPECT_EQ(opts.maxSigningIn, 100u);
  EXPECT_EQ(opts.maxSigningInPerAddress, 4u);
  EXPECT_EQ(opts.maxPerAccount, 32u);
  EXPECT_FALSE(opts.trustedProxies.empty());
}

TEST(Config, RefusalsNameTheLine) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"store = sqlite\n\nstorage = x\n", "f:3: unknown key \"storage\""},
      {"# c\npassword = hunter2\n", "f:2: a password is never kept in vornsrv.conf"},
      {"store-password = hunter2\n", "f:1: a password is never kept"},
      {"store = sqlite\nstore = sqlite\n", "f:2: store is given twice"},
      {"store postgresql://h/db\n", "f:1: expected key = value"},
      {"store = postgresql://u:hunter2@h/db\n", "f:1: store: the URL must not hold a password"},
      {"store = mysql://h/db\n", "f:1: store: takes sqlite or a postgresql:// URL"},
      {"blocks = ceph:pool\n", "f:1: blocks: takes rados:POOL"},
      {"blocks = rados:\n", "f:1: blocks: takes rados:POOL"},
      {"blocks = rados:pool/\n", "f:1: blocks: takes rados:POOL"},
      {"trusted-proxies = proxy.example.org\n", "f:1: trusted-proxies: takes IP addresses and prefixes"},
      {"trusted-proxies = 10.0.0.0/40\n", "f:1: trusted-proxies: takes IP addresses and prefixes"},
      {"signin-timeout = 10s\n", "f:1: signin-timeout: takes a number of seconds"},
      {"idle-timeout = 0\n", "f:1: idle-timeout: takes a number of seconds"},
      {"max-per-account = -1\n", "f:1: max-per-account: takes a positive number"},
      {"max-signing-in = lots\n", "f:1: max-signing-in: takes a positive number"},
      {"max-per-address = 64\n", "f:1: unknown key \"max-per-address\""},
      {"max-per-account = 8\nmax-per-account = 9\n", "f:2: max-per-account is given twice"},
      {"db-connections = 0\n", "f:1: db-connections: takes a whole number from 1 to 1000"},
      {"db-connections = 1001\n", "f:1: db-connections: takes a whole number"},
      {"db-connections = 16 \t# x\n", "f:1: db-connections: takes a whole number"},
      {"db-connections = -3\n", "f:1: db-connections: takes a whole number"},
  };
  for (const auto& c : cases) {
    auto s = ParseConfig(c.text, "f");
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().msg.rfind(c.error, 0), 0u) << s.error().msg;
    EXPECT_EQ(s.error().msg.find("hunter2"), std::string::npos) << "a secret echoed: " << s.error().msg;
  }
}

TEST(Config, PasswordsInUrlsAreFound) {
  for (const char* url : {"postgresql://u:pw@h/db", "postgres://u:@h/db", "postgresql://u:pw@h1:5432,h2:5433/db",
                          "postgresql://u@h/db?sslmode=require&password=pw", "postgresql:///db?password=pw",
                          "postgresql://h/db?pass%77ord=pw"})
    EXPECT_TRUE(UrlHasPassword(url)) << url;
  for (const char* url : {"postgresql://u@h:5432/db", "postgresql://h1:5432,h2:5433/db?user=u",
                          "postgresql://u@h/db?passfile=/p&options=-csearch_path%3Ds", "postgresql:///db", "sqlite"})
    EXPECT_FALSE(UrlHasPassword(url)) << url;
}

TEST(Config, ReadsOnlyAFileNobodyElseMayWrite) {
  TempDir tmp;
  std::string path = tmp.path() + "/vornsrv.conf";
  auto none = ReadConfig(tmp.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(AnySet(none->store));
  EXPECT_TRUE(none->serve.empty());

  Write(path, "store = postgresql://h/db\n", 0644);
  auto ok = ReadConfig(tmp.path());
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(ok->store.store, "postgresql://h/db");
  for (mode_t mode : {0660, 0602, 0666}) {
    ::chmod(path.c_str(), mode);
    auto s = ReadConfig(tmp.path());
    ASSERT_FALSE(s) << std::oct << mode;
    EXPECT_NE(s.error().msg.find("writable by others"), std::string::npos) << s.error().msg;
  }
  // A link is not followed: it could point anywhere.
  ::unlink(path.c_str());
  Write(tmp.path() + "/elsewhere", "store = sqlite\n", 0600);
  ASSERT_EQ(::symlink("elsewhere", path.c_str()), 0);
  EXPECT_FALSE(ReadConfig(tmp.path()));
}

TEST(Config, WrittenFileReadsBackWithMode0600) {
  TempDir tmp;
  StoreSettings s{"postgresql://vorn@h/db", "rados:pool/ns", "/etc/pw", "/etc/ceph/ceph.conf", "", ""};
  ::umask(0);  // the file is 0600 whatever the umask
  ASSERT_TRUE(WriteConfig(tmp.path(), s));
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/vornsrv.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = ReadConfig(tmp.path());
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(back->store.store, s.store);
  EXPECT_EQ(back->store.blocks, s.blocks);
  EXPECT_EQ(back->store.passwordFile, s.passwordFile);
  EXPECT_EQ(back->store.cephConf, s.cephConf);
  EXPECT_EQ(back->store.cephUser, "");
  EXPECT_FALSE(WriteConfig(tmp.path(), {"postgresql://u:pw@h/db", "", "", "", "", ""})) << "never writes a password";
}

TEST(Config, FlagsBeatTheFileOneByOne) {
  TempDir tmp;
  Write(tmp.path() + "/vornsrv.conf", "store = postgresql://file/db\nblocks = rados:filepool\nceph-user = client.f\n",
        0600);
  std::ofstream(tmp.path() + "/vornsrv.conf", std::ios::app) << "max-per-account = 8\nsignin-timeout = 20\n";
  Configuration flags{{"postgresql://flag/db", "", "/run/pw", "", "", ""}, {{"signin-timeout", "5"}}};
  auto s = LoadSettings(tmp.path(), flags);
  ASSERT_TRUE(s) << s.error().msg;
  EXPECT_EQ(s->store.store, "postgresql://flag/db");
  EXPECT_EQ(s->store.blocks, "rados:filepool");
  EXPECT_EQ(s->store.passwordFile, "/run/pw");
  EXPECT_EQ(s->store.cephUser, "client.f");
  EXPECT_EQ(s->serve, (ServeSettings{{"max-per-account", "8"}, {"signin-timeout", "5"}}));

  auto pw = LoadSettings(tmp.path(), {{"postgresql://u:hunter2@flag/db", "", "", "", "", ""}, {}});
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().msg.rfind("--store: the URL must not hold a password", 0), 0u) << pw.error().msg;
  EXPECT_NE(pw.error().msg.find("VORNSRV_STORE_PASSWORD"), std::string::npos);
  EXPECT_EQ(pw.error().msg.find("hunter2"), std::string::npos);

  auto badFlag = LoadSettings(tmp.path(), {{}, {{"max-per-account", "0"}}});
  ASSERT_FALSE(badFlag);
  EXPECT_EQ(badFlag.error().msg, "--max-per-account: takes a positive number");

  auto sqliteRados = LoadSettings(tmp.path(), {{"sqlite", "", "", "", "", ""}, {}});
  ASSERT_FALSE(sqliteRados) << "RADOS blocks (from the file) under a SQLite store (from the flag)";
  EXPECT_NE(sqliteRados.error().msg.find("needs a PostgreSQL store"), std::string::npos);

  StoreSettings pool;
  pool.dbConnections = "8";
  auto sqlitePool = LoadSettings(TempDir().path(), {pool, {}});
  ASSERT_FALSE(sqlitePool) << "a connection bound for SQLite";
  EXPECT_EQ(sqlitePool.error().msg, "--db-connections needs a PostgreSQL store (--store postgresql://...)");
}

}  // namespace
}  // namespace vornsrv
