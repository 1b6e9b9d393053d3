// The vornsrv command line, run as a separate process.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "vornsrv/admin.h"
#include "vornsrv/codes.h"
#include "vornsrv/testing/server_process.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;

struct Output {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs vornsrv with args; env entries "NAME=value" are added, "NAME=" removes NAME.
Output RunVornsrv(const TempDir& tmp, std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::string out = tmp.path() + "/stdout", err = tmp.path() + "/stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("VORNSRV_DATA");
    for (auto& e : env) {
      auto eq = e.find('=');
      if (eq + 1 == e.size()) ::unsetenv(e.substr(0, eq).c_str());
      else ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    if (!::freopen(out.c_str(), "w", stdout) || !::freopen(err.c_str(), "w", stderr)) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>("vornsrv")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(VORNSRV_BINARY, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Cli, HelpEverywhere) {
  TempDir tmp;
  for (auto args : std::vector<std::vector<std::string>>{
           {"--help"}, {"init", "--help"}, {"user", "--help"}, {"user", "add", "--help"}, {"user", "code", "--help"},
           {"serve", "--help"}, {"migrate", "--help"}}) {
    Output o = RunVornsrv(tmp, args);
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_EQ(o.out.rfind("usage: vornsrv", 0), 0u) << args[0];
    if (args.size() > 1 && args[1] == "--help" && args[0] != "user") {
      EXPECT_NE(o.out.find("--store-password-file FILE"), std::string::npos) << args[0] << " describes the settings";
    }
  }
  EXPECT_NE(RunVornsrv(tmp, {"user", "add", "--help"}).out.find("--format 1|2"), std::string::npos);
  EXPECT_NE(RunVornsrv(tmp, {"--help"}).out.find("--format 1|2"), std::string::npos);
}

TEST(Cli, UsageErrorsExitTwoWithOneLine) {
  TempDir tmp;
  for (auto args : std::vector<std::vector<std::string>>{{"serve", "--bogus", "x"},
                                                         {"init"},
                                                         {"init", "--data"},
                                                         {"user", "add", "--data", "d", "--email", "e"},
                                                         {"user", "remove"},
                                                         {"frobnicate"},
                                                         {"serve", "--data", "a", "--data", "b"},
                                                         {"serve", "--data", "a", "--idle-timeout", "0"},
                                                         {"serve", "--data", "a", "--idle-timeout", "5s"},
                                                         {"serve", "--data", "a", "--write-timeout", "-1"},
                                                         {"serve", "--data", "a", "--max-per-address", "2"},
                                                         {"serve", "--data", "a", "--max-per-account", "x"},
                                                         {"serve", "--data", "a", "--signin-timeout", "0"},
                                                         {"serve", "--data", "a", "--trusted-proxies", "lb.example"},
                                                         {"user", "add", "--data", "d", "--email", "e", "--nickname",
                                                          "n", "--quota", "lots"},
                                                         {"user", "add", "--data", "d", "--email", "e", "--nickname",
                                                          "\xff\xfe"},
                                                         {"serve", "--data", "a", "--store", "mysql://h/db"},
                                                         {"serve", "--data", "a", "--blocks", "rados:"},
                                                         {"migrate", "--data", "a"},
                                                         {"migrate", "--data", "a", "--store", "sqlite"}}) {
    Output o = RunVornsrv(tmp, args);
    EXPECT_EQ(o.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_TRUE(o.out.empty());
  }
}

TEST(Cli, InitUserAddUserCode) {
  TempDir tmp;
  std::string dir = tmp.path() + "/srv";
  std::string env = "VORNSRV_DATA=" + dir;  // stands in for --data everywhere
  Output init = RunVornsrv(tmp, {"init", "--name", "files.example.test", "--name", "10.1.2.3"}, {env});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/server.key"), 0600u);
  EXPECT_EQ(Mode(dir + "/vornsrv.db"), 0600u);
  std::string key = Slurp(dir + "/server.key");

  // The certificate names exactly what was asked and chains to ca.pem.
  FILE* f = std::fopen((dir + "/server.pem").c_str(), "r");
  ASSERT_TRUE(f);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_host(cert, "files.example.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "10.1.2.3", 0), 1);
  EXPECT_NE(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  X509_free(cert);

  Output again = RunVornsrv(tmp, {"init", "--data", dir});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(Slurp(dir + "/server.key"), key);

  Output add = RunVornsrv(tmp, {"user", "add", "--email", "a@example.org", "--nickname", "A", "--quota", "1000000"}, {env});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_TRUE(std::regex_match(add.out, std::regex("[0-9a-f]{32}\n"))) << add.out;
  // The code itself is nowhere in the database.
  std::string code = add.out.substr(0, 32);
  for (const char* file : {"/vornsrv.db", "/vornsrv.db-wal"})
    EXPECT_EQ(Slurp(dir + file).find(code), std::string::npos);
  Output more = RunVornsrv(tmp, {"user", "code", "--data", dir, "--email", "a@example.org", "--label", "phone"});
  ASSERT_EQ(more.status, 0) << more.err;
  EXPECT_TRUE(std::regex_match(more.out, std::regex("[0-9a-f]{32}\n")));
  EXPECT_NE(more.out, add.out);
  EXPECT_EQ(RunVornsrv(tmp, {"user", "code", "--data", dir, "--email", "nobody@example.org"}).status, 1);
  EXPECT_EQ(RunVornsrv(tmp, {"user", "add", "--data", dir, "--email", "a@example.org", "--nickname", "B"}).status, 1);
  EXPECT_EQ(RunVornsrv(tmp, {"user", "add", "--data", tmp.path() + "/none", "--email", "x", "--nickname", "x"}).status, 1);
}

TEST(Cli, UserAddRefusesAnUnknownFormatAndWritesNothing) {
  TempDir tmp;
  std::string dir = tmp.path() + "/data";
  ASSERT_TRUE(InitDataDir(dir, {"localhost"}));
  for (std::string bad : {"", "0", "3", "-1", "02", " 2", "2\n", "v2", "two", "1.0"}) {
    Output o = RunVornsrv(
        tmp, {"user", "add", "--data", dir, "--email", "f@example.org", "--nickname", "F", "--format", bad});
    EXPECT_EQ(o.status, 1) << '"' << bad << '"';
    EXPECT_EQ(o.err, "vornsrv: --format takes 1 or 2\n");
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(RunVornsrv(tmp, {"user", "code", "--data", dir, "--email", "f@example.org"}).status, 1)
        << "no account was made";
  }
  // user code has no format of its own: the account's stays.
  EXPECT_EQ(RunVornsrv(tmp, {"user", "code", "--data", dir, "--email", "f@example.org", "--format", "1"}).status, 2);
}

// Accounts made by the program with --format 1, 2 and without it announce
// their format at sign-in, also through a key enrolled with a later code.
TEST(Cli, UserAddRecordsTheFormatAndUserCodeKeepsIt) {
  TempDir tmp;
  std::string dir = tmp.path() + "/data";
  ASSERT_TRUE(InitDataDir(dir, {"localhost", "127.0.0.1"}));
  struct Case {
    std::vector<std::string> option;
    uint32_t format;
  } cases[] = {{{"--format", "1"}, 1}, {{"--format", "2"}, 2}, {{"--format=1"}, 1}, {{}, 2}};
  std::vector<std::string> codes;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::string> args{"user", "add", "--data", dir, "--email", "u" + std::to_string(i) + "@example.org",
                                  "--nickname", "U"};
    args.insert(args.end(), cases[i].option.begin(), cases[i].option.end());
    Output add = RunVornsrv(tmp, args);
    ASSERT_EQ(add.status, 0) << add.err;
    Output more = RunVornsrv(tmp, {"user", "code", "--data", dir, "--email", "u" + std::to_string(i) + "@example.org"});
    ASSERT_EQ(more.status, 0) << more.err;
    codes.push_back(add.out.substr(0, 32));
    codes.push_back(more.out.substr(0, 32));
  }
  ServerProcess server(VORNSRV_BINARY, dir, tmp.path() + "/port");
  ASSERT_NE(server.port(), 0);
  for (size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(i);
    auto key = tovel::crypt::NewSigningKey();
    ASSERT_TRUE(key);
    auto c = Client::Dial(server.port(), dir + "/ca.pem");
    proto::SignupRes up;
    ASSERT_EQ(c->Call(MakeSignup(*key, codes[i], Now()), up), kOk);
    Identity id{std::move(*key), up.keyid(), up.accid()};
    proto::SigninRes in;
    ASSERT_EQ(c->Call(MakeSignin(id, Now()), in), kOk);
    EXPECT_EQ(in.format(), cases[i / 2].format);
  }
}

TEST(Cli, ServeSettingsApply) {
  ::signal(SIGPIPE, SIG_IGN);  // the refused connection must not end the test
  TempDir tmp;
  std::string dir = tmp.path() + "/data";
  ASSERT_TRUE(InitDataDir(dir, {"localhost", "127.0.0.1"}));
  auto code = AddAccount(dir, {"set@example.org", "Set", "default", 0, Format::V1}, Now());
  ASSERT_TRUE(code);
  // Flags, and keys of vornsrv.conf: the flag beats the file's 1.
  std::ofstream(dir + "/vornsrv.conf") << "max-signing-in-per-address = 2\ntrusted-proxies = 127.0.0.5\n"
                                       << "idle-timeout = 1\n";
  ::chmod((dir + "/vornsrv.conf").c_str(), 0600);
  ServerProcess server(VORNSRV_BINARY, dir, tmp.path() + "/port",
                       {"--idle-timeout", "2", "--write-timeout", "5", "--signin-timeout", "3"});
  ASSERT_NE(server.port(), 0);
  auto key = tovel::crypt::NewSigningKey();
  ASSERT_TRUE(key);
  Identity id{std::move(*key), 0, 0};
  auto a = Client::Dial(server.port(), dir + "/ca.pem");
  proto::SignupRes up;
  ASSERT_EQ(a->Call(MakeSignup(id.key, *code, Now()), up), kOk);
  id.keyId = up.keyid();
  ASSERT_EQ(a->Signin(id, Now()), kOk);
  auto b = Client::Dial(server.port(), dir + "/ca.pem");
  auto c = Client::Dial(server.port(), dir + "/ca.pem");
  ASSERT_EQ(b->Call<proto::Pong>(proto::Ping()), kOk);
  ASSERT_EQ(c->Call<proto::Pong>(proto::Ping()), kOk);
  EXPECT_FALSE(Client::TryDial(server.port(), dir + "/ca.pem")) << "a third not signed in from one address";
  // From a trusted balancer the PROXY header comes first.
  auto proxied = Client::TryDial(server.port(), dir + "/ca.pem",
                                 {.source = "127.0.0.5", .before = "PROXY TCP4 192.0.2.1 127.0.0.1 5 9443\r\n"});
  ASSERT_TRUE(proxied) << proxied.error().msg;
  EXPECT_EQ((*proxied)->Call<proto::Pong>(proto::Ping()), kOk);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b->Receive()) << "not signed in within 3 s (the default is 10)";
  EXPECT_FALSE(a->Receive()) << "the silent signed-in connection is closed";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// A password never goes on the command line (where ps shows it) or into
// vornsrv.conf; one given from a file or the environment shows in no error.
TEST(Cli, PasswordsStayOutOfArgumentsFilesAndErrors) {
  TempDir tmp;
  std::string dir = tmp.path() + "/data";
  for (std::string url : {"postgresql://vorn:hunter2@db.example.org/vorn", "postgresql://vorn@db/vorn?password=hunter2"}) {
    Output o = RunVornsrv(tmp, {"init", "--data", dir, "--store", url});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_NE(o.err.find("--store-password-file"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("VORNSRV_STORE_PASSWORD"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("hunter2"), std::string::npos) << o.err;
    EXPECT_NE(::access(dir.c_str(), F_OK), 0) << "nothing made";
  }

  // A server nobody listens on: the error names it, never the password.
  std::string pwFile = tmp.path() + "/pw";
  std::ofstream(pwFile) << "s3cret-from-file\n";
  ::chmod(pwFile.c_str(), 0600);
  ASSERT_TRUE(InitDataDir(dir, {"localhost"}));
  for (auto [extra, env] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--store-password-file", pwFile}, ""}, {{}, "VORNSRV_STORE_PASSWORD=s3cret-from-env"}}) {
    std::vector<std::string> args{"user", "add", "--data", dir, "--email", "p@example.org", "--nickname", "P",
                                  "--store", "postgresql://vorn@127.0.0.1:1/vorn?connect_timeout=5"};
    args.insert(args.end(), extra.begin(), extra.end());
    Output o = RunVornsrv(tmp, args, env.empty() ? std::vector<std::string>{} : std::vector<std::string>{env});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err.find("s3cret"), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty());
  }
}

TEST(Cli, InitKeepsTheSettingsForLaterCommands) {
  TempDir tmp;
  std::string dir = tmp.path() + "/data";
  // A relative file name, as given from the directory the command runs in.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  std::ofstream("pw") << "unused\n";
  Output init = RunVornsrv(tmp, {"init", "--data", dir, "--store", "sqlite", "--store-password-file", "pw"});
  std::filesystem::current_path(cwd);
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(Mode(dir + "/vornsrv.conf"), 0600u);
  std::string conf = Slurp(dir + "/vornsrv.conf");
  EXPECT_NE(conf.find("store = sqlite\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("store-password-file = " + tmp.path() + "/pw\n"), std::string::npos)
      << "a file named from anywhere: " << conf;
  EXPECT_EQ(conf.find("unused"), std::string::npos);
  EXPECT_EQ(RunVornsrv(tmp, {"user", "add", "--data", dir, "--email", "k@example.org", "--nickname", "K"}).status, 0);

  // The file is checked before anything is opened: a bad key names its line,
  // a file others may write is refused.
  std::ofstream(dir + "/vornsrv.conf", std::ios::app) << "stroe = postgresql://h/db\n";
  Output bad = RunVornsrv(tmp, {"user", "code", "--data", dir, "--email", "k@example.org"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "vornsrv: " + dir + "/vornsrv.conf:4: unknown key \"stroe\"\n");
  ::truncate((dir + "/vornsrv.conf").c_str(), static_cast<off_t>(conf.size()));
  ::chmod((dir + "/vornsrv.conf").c_str(), 0666);
  Output open = RunVornsrv(tmp, {"user", "code", "--data", dir, "--email", "k@example.org"});
  EXPECT_EQ(open.status, 1);
  EXPECT_NE(open.err.find("writable by others"), std::string::npos) << open.err;
  ::chmod((dir + "/vornsrv.conf").c_str(), 0600);
  // A flag beats the file: RADOS blocks are refused under the SQLite store of the file.
  Output flag = RunVornsrv(tmp, {"user", "code", "--data", dir, "--email", "k@example.org", "--blocks", "rados:p"});
  EXPECT_EQ(flag.status, 1);
  EXPECT_NE(flag.err.find("needs a PostgreSQL store"), std::string::npos) << flag.err;
  EXPECT_EQ(RunVornsrv(tmp, {"user", "code", "--data", dir, "--email", "k@example.org"}).status, 0);
}

}  // namespace
}  // namespace vornsrv
