/*
 * Checks the path helpers, the environment settings and the directory functions of the config code
 * against the real environment and file system. Tests that change variables go through EnvGuard,
 * and tests that touch directories work in a TempHome, so both are put back when the object goes
 * out of scope. The directory tests share the ConfigDirTest fixture, which clears the umask so
 * that exact modes can be compared. Cases that should end the process run as death tests, where a
 * child process does the exiting and the parent checks its exit code and stderr.
 */
#include "vornlib/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Sets or removes environment variables for one test and puts them back after.
class EnvGuard {
 public:
  ~EnvGuard() {
    // Newest first, so that the oldest saved value is written last. After a test sets one variable
    // to "v1", then "", then unsets it, the list holds the original, "v1" and ""; walking it
    // backwards ends on the original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv or unsetenv runs, because the pointer from getenv may
    // not survive a change to the environment. A variable that was unset is saved as nullopt,
    // which keeps it distinct from one set to "".
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory standing in for the home directory.
class TempHome {
 public:
  TempHome() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string rather than a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "vornhome.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempHome() {
    std::error_code ec;
    // Emptying the directory needs the owner's write and search permission on it, so these are
    // added first. The error_code forms keep a failed cleanup from throwing out of the destructor.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

mode_t ModeOf(const std::string& path) {
  // Zeroed, so that a failed stat reports a test failure and yields mode 0, which is neither a
  // directory nor a regular file to the callers' checks.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(ConfigPath, CleanAndJoin) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  // The result is cleaned as a whole after joining. "/w" with "../../../k" gives "/k" because ".."
  // cannot climb above the root, while "a" with "../../b" gives "../b": the first ".." cancels "a"
  // and the second has nothing left to cancel. Two empty parts give "", unlike Clean(""), which
  // gives ".".
  const Case joins[] = {
      {"/home/u", ".vorn", "/home/u/.vorn"},
      {"/home/u/", ".vorn", "/home/u/.vorn"},
      {"/home/u", "", "/home/u"},
      {"", "vorn.key", "vorn.key"},
      {"", "", ""},
      {"/w", "/tmp/k", "/w/tmp/k"},
      {"/w", "../k", "/k"},
      {"/w", "../../../k", "/k"},
      {"/w", "a//b/./c/", "/w/a/b/c"},
      {"a", "../../b", "../b"},
      {"/", "", "/"},
  };
  for (const Case& c : joins) EXPECT_EQ(Join(c.a, c.b), c.joined) << c.a << " + " << c.b;

  // Each ".." removes one preceding name, and in a relative path the surplus is kept:
  // "a/b/../../.." cancels b and a, leaving "..". Dots count only as a whole component, so
  // "..a/.b" passes unchanged.
  const std::pair<const char*, const char*> cleans[] = {
      {"", "."},       {".", "."},         {"/", "/"},           {"//", "/"},
      {"abc/", "abc"}, {"a/./b", "a/b"},   {"a/../b", "b"},      {"a/..", "."},
      {"/..", "/"},    {"/../a", "/a"},    {"../..", "../.."},   {"../a/..", ".."},
      {"a/b/../../..", ".."}, {"/a/b/c/../../d", "/a/d"}, {"abc/def/../../..", ".."},
      {"..a/.b", "..a/.b"},
  };
  for (const auto& [in, out] : cleans) EXPECT_EQ(Clean(in), out) << in;
}

// Each setting: set to a value, set to "", unset.
TEST(ConfigEnv, PresenceDecidesNotContent) {
  struct Case {
    const char* var;
    std::function<std::string()> get;
    std::string whenUnset;
  };
  const Case cases[] = {
      {"VORNSRV_HOST", VORNSrvHost, std::string(DefaultHost())},
      {"VORNSRV_PORT", VORNSrvPort, "9443"},
      {"VORNCLI_KEY", VORNCliKey, "vorn.key"},
      {"VORNCLI_CACHE", VORNCliCache, "vorn.cache"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so each variable is restored before the next one is tried.
    EnvGuard env;
    env.Set(c.var, "v1");
    EXPECT_EQ(c.get(), "v1") << c.var;
    env.Set(c.var, "");
    EXPECT_EQ(c.get(), "") << c.var;
    env.Set(c.var, std::nullopt);
    EXPECT_EQ(c.get(), c.whenUnset) << c.var;
  }
}

TEST(ConfigEnv, ServerNameFallsBackToHost) {
  EnvGuard env;
  // Both variables are cleared first, otherwise values from the environment of the test run would
  // decide the result.
  env.Set("VORNSRV_NAME", std::nullopt);
  env.Set("VORNSRV_HOST", std::nullopt);
  EXPECT_EQ(VORNSrvName(), DefaultHost());
  EXPECT_FALSE(DefaultHost().empty());

  env.Set("VORNSRV_HOST", "h.example");  // only the host: dial and verify against it
  EXPECT_EQ(VORNSrvName(), "h.example");
  EXPECT_EQ(VORNSrvAddr(VORNSrvHost()), "h.example:9443");

  env.Set("VORNSRV_HOST", std::nullopt);  // only the name: dial the built-in host
  env.Set("VORNSRV_NAME", "n.example");
  EXPECT_EQ(VORNSrvName(), "n.example");
  EXPECT_EQ(VORNSrvHost(), DefaultHost());

  // A name that is set but empty still counts as set, so the host does not take its place.
  env.Set("VORNSRV_NAME", "");
  env.Set("VORNSRV_HOST", "h.example");
  EXPECT_EQ(VORNSrvName(), "");
}

TEST(ConfigEnv, AddressIsHostColonPortUnchecked) {
  EnvGuard env;
  // Neither part is checked: an empty port leaves the colon standing, a service name passes as it
  // is, and an IPv6 host must already carry its brackets.
  env.Set("VORNSRV_PORT", "");
  EXPECT_EQ(VORNSrvAddr("host"), "host:");
  env.Set("VORNSRV_PORT", "https");
  EXPECT_EQ(VORNSrvAddr("[::1]"), "[::1]:https");
  EXPECT_EQ(VORNSrvAddr(""), ":https");
}

TEST(ConfigEnv, SettingsInWholeSeconds) {
  struct Setting {
    const char* name;
    tovel::Result<std::chrono::seconds> (*read)();
    int64_t fallback;
    int64_t max;
  };
  // Both settings follow the same parsing rules and differ in their default and upper limit, so
  // one set of cases runs over both through the function pointer.
  const Setting settings[] = {
      {"VORNCLI_RECONNECT_WAIT", &VORNCliReconnectWait, 30, 31536000},
      {"VORNCLI_ATTR_TTL", &VORNCliAttrTtl, 5, 3600},
  };
  struct Case {
    std::string value;
    std::optional<int64_t> secs;  // none: refused
  };
  for (const Setting& s : settings) {
    EnvGuard env;
    env.Set(s.name, std::nullopt);
    EXPECT_EQ(s.read(), std::chrono::seconds(s.fallback)) << s.name;
    // Built per setting because the boundary cases depend on its limit: for a maximum of 3600,
    // "3600" is accepted and "3601" refused. The twenty-digit value does not fit in int64_t and
    // has to be refused rather than wrapped or clamped.
    const Case cases[] = {
        {"0", 0}, {"5", 5}, {"007", 7}, {std::to_string(s.max), s.max},
        {"", std::nullopt}, {"-1", std::nullopt}, {"+5", std::nullopt}, {"1.5", std::nullopt},
        {"5s", std::nullopt}, {" 5", std::nullopt}, {std::to_string(s.max + 1), std::nullopt},
        {"99999999999999999999", std::nullopt}, {"ten", std::nullopt},
    };
    for (const Case& c : cases) {
      env.Set(s.name, c.value.c_str());
      auto got = s.read();
      if (c.secs) {
        // ASSERT rather than EXPECT, since the next check reads the value and must not run on an
        // error result.
        ASSERT_TRUE(got) << s.name << "=" << c.value;
        EXPECT_EQ(got->count(), *c.secs) << s.name << "=" << c.value;
      } else {
        ASSERT_FALSE(got) << s.name << "=" << c.value;
        EXPECT_NE(got.error().msg.find(s.name), std::string::npos) << got.error().msg;
      }
    }
  }
}

TEST(ConfigEnv, ReadCacheInWholeMiB) {
  EnvGuard env;
  env.Set("VORNCLI_READ_CACHE", std::nullopt);
  EXPECT_EQ(VORNCliReadCacheMiB(), uint64_t{128});
  struct Case {
    std::string value;
    std::optional<uint64_t> mib;  // none: refused
  };
  // "0512" must read as decimal 512, not as octal 330. The last value is 2^64, one more than
  // uint64_t can hold. Unlike the settings in seconds, zero is refused here.
  const Case cases[] = {
      {"1", 1},       {"128", 128},          {"0512", 512},         {"65536", 65536},
      {"0", std::nullopt},  {"65537", std::nullopt},  {"", std::nullopt},    {"-1", std::nullopt},
      {"+5", std::nullopt}, {"1.5", std::nullopt},    {"64M", std::nullopt}, {" 64", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    env.Set("VORNCLI_READ_CACHE", c.value.c_str());
    auto got = VORNCliReadCacheMiB();
    if (c.mib) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, *c.mib) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().msg, "VORNCLI_READ_CACHE: want whole MiB from 1 to 65536, got \"" + c.value + "\"");
    }
  }
}

class ConfigDirTest : public ::testing::Test {
 protected:
  // With the umask at 0, the modes found on disk are the ones the code asked for. The umask
  // belongs to the whole process, so TearDown must put it back for later tests.
  void SetUp() override { oldMask_ = ::umask(0); }
  void TearDown() override { ::umask(oldMask_); }
  TempHome home_;
  mode_t oldMask_ = 0;
};

TEST_F(ConfigDirTest, CreatesWorkDir0700AndMountpoint0744) {
  std::string work = getWorkDir(home_.path());
  std::string mount = getMountpoint(home_.path());
  EXPECT_EQ(work, home_.path() + "/.vorn");
  EXPECT_EQ(mount, home_.path() + "/vorncloud");
  EXPECT_TRUE(S_ISDIR(ModeOf(work)));
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type,
  // which is checked separately.
  EXPECT_EQ(ModeOf(work) & 07777, 0700u);
  EXPECT_TRUE(S_ISDIR(ModeOf(mount)));
  EXPECT_EQ(ModeOf(mount) & 07777, 0744u);
  // A second call finds it and changes nothing.
  EXPECT_EQ(getWorkDir(home_.path()), work);
  EXPECT_EQ(ModeOf(work) & 07777, 0700u);
}

TEST_F(ConfigDirTest, WiderWorkDirIsNarrowedWithOneLine) {
  std::string work = home_.path() + "/.vorn";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(getWorkDir(home_.path()), work);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ModeOf(work) & 07777, 0700u);
  EXPECT_NE(err.find("narrowed to 0700"), std::string::npos) << err;
  ::testing::internal::CaptureStderr();
  // The directory is already 0700 by now, so nothing is narrowed and nothing may be printed.
  getWorkDir(home_.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConfigDirTest, UmaskApplies) {
  ::umask(022);
  std::string mount = getMountpoint(home_.path());
  EXPECT_EQ(ModeOf(mount) & 07777, 0744u & ~022u);
}

TEST_F(ConfigDirTest, ExistingPlainFileIsAccepted) {
  std::string file = home_.path() + "/.vorn";
  std::ofstream(file) << "x";
  // A path that already exists is returned whatever its type; the file is neither replaced nor
  // reported.
  EXPECT_EQ(getWorkDir(home_.path()), file);
  EXPECT_TRUE(S_ISREG(ModeOf(file)));
}

TEST_F(ConfigDirTest, OtherStatFailureReturnsPath) {
  std::string file = home_.path() + "/plain";
  std::ofstream(file) << "x";
  EXPECT_EQ(getWorkDir(file), file + "/.vorn");  // ENOTDIR, not ENOENT: no mkdir, no fatal
}

TEST_F(ConfigDirTest, DeniedStatReturnsPathWithoutCreating) {
  // Root passes the permission check, so the lookup would give ENOENT instead of a denial and this
  // branch would not be tested.
  if (::geteuid() == 0) GTEST_SKIP() << "root is not denied";
  std::string locked = home_.path() + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0600), 0);  // no search permission
  EXPECT_EQ(getWorkDir(locked), locked + "/.vorn");
  ::chmod(locked.c_str(), 0700);
  // Search permission had to be restored first; without it this lookup would itself be denied
  // instead of telling whether the entry exists.
  EXPECT_FALSE(fs::exists(locked + "/.vorn"));
}

TEST_F(ConfigDirTest, InitConfigAndFilePaths) {
  EnvGuard env;
  // The trailing slash shows the difference between the two fields: HomeDir keeps HOME exactly as
  // given, while WorkDir is a cleaned path without a doubled slash.
  env.Set("HOME", home_.path() + "/");
  const Config& c = InitConfig();
  EXPECT_EQ(c.HomeDir, home_.path() + "/");
  EXPECT_EQ(c.WorkDir, home_.path() + "/.vorn");
  EXPECT_TRUE(fs::is_directory(c.WorkDir));
  // Repeated calls return the same object, so a reference taken earlier stays usable.
  EXPECT_EQ(&InitConfig(), &c);

  env.Set("VORNCLI_KEY", "/tmp/k");  // an absolute value stays under the work directory
  EXPECT_EQ(Join(c.WorkDir, VORNCliKey()), c.WorkDir + "/tmp/k");
  env.Set("VORNCLI_KEY", "");
  EXPECT_EQ(Join(c.WorkDir, VORNCliKey()), c.WorkDir);
  env.Set("VORNCLI_CACHE", std::nullopt);
  EXPECT_EQ(Join(c.WorkDir, VORNCliCache()), c.WorkDir + "/vorn.cache");
}

// vornctl finds the socket from HOME alone, where vorncli's work directory
// puts it, and asking for the path creates nothing.
TEST_F(ConfigDirTest, StatusSocketInWorkDirCreatesNothing) {
  // This has to come before the getWorkDir call below, which creates the directory and would make
  // the check for its absence fail.
  EXPECT_EQ(StatusSocketPath(home_.path() + "/"), home_.path() + "/.vorn/status.sock");
  EXPECT_FALSE(fs::exists(home_.path() + "/.vorn"));
  EXPECT_EQ(StatusSocketPath(home_.path()), getWorkDir(home_.path()) + "/status.sock");
}

// Lines logged before the main flow switches the format carry the date and time.
constexpr char kDatePrefix[] = "(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(ConfigDeathTest, HomeUnsetOrEmptyIsFatal) {
  // For HOME an empty value is as fatal as a missing one, unlike the other settings, where "" is
  // accepted as a value.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // The statement runs in a child process, so HOME changes there and not in the parent. The
    // dollar sign of the message is escaped because a bare one would mean the end of the text in
    // the pattern.
    EXPECT_EXIT(
        {
          EnvGuard env;
          env.Set("HOME", home);
          getHomeDir();
        },
        ::testing::ExitedWithCode(1), std::string(kDatePrefix) + "\\$HOME is not defined\n$");
  }
}

TEST(ConfigDeathTest, UncreatableDirectoryIsFatal) {
  TempHome home;
  // Neither "no" nor "such" exists, and mkdir makes a single level, so it fails with ENOENT.
  std::string missingParent = home.path() + "/no/such";
  EXPECT_EXIT(getWorkDir(missingParent), ::testing::ExitedWithCode(1),
              std::string(kDatePrefix) + "mkdir " + missingParent + "/\\.vorn: No such file or directory\n$");
}

}  // namespace
}  // namespace vorn
