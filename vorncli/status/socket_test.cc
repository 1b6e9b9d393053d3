// The status socket end to end within one process: the server, the asking
// side, and what each refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "vorncli/status/client.h"
#include "vorncli/status/server.h"
#include "vorncli/status/unix_socket.h"

namespace vorncli::status {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The expected messages below spell this uid out as 65534, so a change here has to be made in
// those strings too.
constexpr uid_t kNobody = 65534;

// Each test works on path_ inside a fresh directory, so no test meets a socket file left by
// another.
class StatusSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vornstatus.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl, so dir_ can be set only after it. The
    // directory gets mode 0700.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/status.sock";
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  StatusSources Sources() {
    StatusSources s;
    s.connection = [] { return ConnectionFigures{"connected", "localhost:9443", "a@example.org", 3, 1765850000, 1}; };
    // files_ is read when the provider is called, not when Sources() runs, so a test can change
    // the figures under a running server.
    s.files = [this] { return files_; };
    s.cache = [] { return CacheFigures{4096, 0}; };
    return s;
  }
  // A failed start is recorded as a test failure and gives null, so callers check the pointer
  // before they go on.
  std::unique_ptr<StatusServer> Serve() {
    auto server = StatusServer::Start(path_, Sources());
    EXPECT_TRUE(server) << (server ? "" : server.error().msg);
    return server ? std::move(*server) : nullptr;
  }
  tovel::Result<std::string> Ask() { return AskStatus(path_, 2s); }
  // A socket file that nobody listens on, as a killed client leaves it.
  void LeaveStaleSocket(const std::string& path) {
    auto fd = NewStreamSocket();
    ASSERT_TRUE(fd);
    auto addr = UnixAddress(path);
    ASSERT_TRUE(addr);
    // bind creates the file, and closing the descriptor does not remove it. Without a listen, a
    // later connect to it is refused.
    ASSERT_EQ(::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)), 0);
  }
  // Sends raw bytes on a new connection and returns all that comes back.
  std::string Exchange(const std::string& bytes) {
    auto fd = NewStreamSocket();
    auto addr = UnixAddress(path_);
    EXPECT_TRUE(fd && addr);
    // The limit turns a server that never closes the connection into a failed test instead of a
    // hang.
    SetTimeouts(fd->get(), 10s);
    EXPECT_EQ(::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)), 0);
    (void)SendAll(fd->get(), bytes);
    ::shutdown(fd->get(), SHUT_WR);
    // The sending side is shut by now, so the server sees the end even of a request without a line
    // break. A failed read comes back as "error: ...", which keeps it apart from an empty answer.
    auto got = ReadLine(fd->get(), kMaxAnswer);
    return got ? *got : "error: " + got.error().msg;
  }

  std::string dir_;
  std::string path_;
  std::vector<FileFigures> files_;
};

TEST_F(StatusSocketTest, AnswersTheReportOwnerOnly) {
  // The quotes and the line break in the path must survive the trip into JSON and back for the
  // reports to compare equal.
  files_ = {{"/a \"b\"\n", 5, 4096, 8192, 2, ""}};
  auto server = Serve();
  ASSERT_TRUE(server);
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(fs::exists(path_ + "." + std::to_string(::getpid()))) << "no temporary name is left";

  auto answer = Ask();
  ASSERT_TRUE(answer) << answer.error().msg;
  auto report = FromJson(*answer);
  ASSERT_TRUE(report) << report.error().msg;
  // The comparison holds because the other two providers return constants and files_ has not
  // changed since the request.
  EXPECT_EQ(*report, Collect(Sources()));
  // Each request sees the figures of its moment.
  files_.clear();
  answer = Ask();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(Pending(*FromJson(*answer)));
}

TEST_F(StatusSocketTest, OtherRequestsGetNoAnswerAndServingGoesOn) {
  auto server = Serve();
  ASSERT_TRUE(server);
  // In order: nothing at all, a word cut short, extra text after the word, one byte over the
  // limit, and the wrong case.
  const std::string requests[] = {"", "stat\n", "status extra\n", std::string(kMaxRequest + 1, 's'), "STATUS\n"};
  for (const std::string& r : requests) EXPECT_EQ(Exchange(r), "") << r;
  EXPECT_NE(Exchange("status\n").find("\"connection\""), std::string::npos);
}

TEST_F(StatusSocketTest, NoRunningClient) {
  auto missing = Ask();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().msg.find("no running vorncli"), std::string::npos) << missing.error().msg;
  auto noDir = AskStatus(dir_ + "/nothing/status.sock", 1s);
  ASSERT_FALSE(noDir);
  EXPECT_NE(noDir.error().msg.find("no running vorncli"), std::string::npos) << noDir.error().msg;

  // The mode is set to 0600 so that the file's permissions are no reason to refuse, and the
  // missing listener is what the error reports.
  LeaveStaleSocket(path_);
  ::chmod(path_.c_str(), 0600);
  auto stale = Ask();
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().msg.find("no running vorncli"), std::string::npos) << stale.error().msg;
}

TEST_F(StatusSocketTest, StaleSocketIsReplacedLiveOneIsNot) {
  LeaveStaleSocket(path_);
  auto first = Serve();
  ASSERT_TRUE(first);
  EXPECT_TRUE(Ask());

  auto second = StatusServer::Start(path_, {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().msg.find("another client serves"), std::string::npos) << second.error().msg;
  EXPECT_TRUE(Ask()) << "the first one still answers";

  std::ofstream(dir_ + "/plain") << "x";
  auto onFile = StatusServer::Start(dir_ + "/plain", {});
  ASSERT_FALSE(onFile);
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/plain")) << "a file that is no socket is never removed";
}

TEST_F(StatusSocketTest, RemovedWhenTheServerEndsUnlessReplaced) {
  // The server starts and ends within this statement.
  Serve().reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));

  auto server = Serve();
  ASSERT_TRUE(server);
  // Unlinking frees the name while the first server still runs, so the next one can bind the same
  // path. When the first ends, it has to notice that the file there is no longer its own.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  auto next = Serve();  // the next client's socket, made meanwhile
  ASSERT_TRUE(next);
  server.reset();
  EXPECT_TRUE(Ask()) << "the newer socket stays";
}

TEST_F(StatusSocketTest, TooLongPathIsAnError) {
  // The 120 characters alone exceed the 108 bytes of sun_path on Linux, however short the
  // temporary directory's name is.
  const std::string longPath = dir_ + "/" + std::string(120, 'x');
  auto server = StatusServer::Start(longPath, {});
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().msg.find("longer than"), std::string::npos);
}

// What the asking side refuses before it connects, checked on the socket file.
TEST_F(StatusSocketTest, RefusesSocketsOthersMayUseOrOwn) {
  auto server = Serve();
  ASSERT_TRUE(server);
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* error;
    bool needsRoot;
  };
  const std::string link = dir_ + "/link.sock";
  const Case cases[] = {
      {"world-writable", [&] { ::chmod(path_.c_str(), 0666); }, "may be used by other users", false},
      {"group-readable", [&] { ::chmod(path_.c_str(), 0640); }, "may be used by other users", false},
      {"owned by another user", [&] { ASSERT_EQ(::chown(path_.c_str(), kNobody, -1), 0); }, "belongs to uid 65534",
       true},
  };
  for (const Case& c : cases) {
    // Only root can give a file to another user, so without root that case is passed over.
    if (c.needsRoot && ::geteuid() != 0) continue;
    c.make();
    auto answer = Ask();
    ASSERT_FALSE(answer) << c.what;
    EXPECT_NE(answer.error().msg.find(c.error), std::string::npos) << c.what << ": " << answer.error().msg;
    EXPECT_NE(answer.error().msg.find("refused"), std::string::npos) << c.what;
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    // The -1 leaves the group as it is. Setting the owner a file already has works without root,
    // so this line serves every case.
    ASSERT_EQ(::chown(path_.c_str(), ::geteuid(), -1), 0);
  }
  EXPECT_TRUE(Ask()) << "the restored socket answers";

  // The link's target is a socket that has just answered, so the refusal can only be about the
  // link.
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  auto viaLink = AskStatus(link, 1s);
  ASSERT_FALSE(viaLink);
  EXPECT_NE(viaLink.error().msg.find("not a socket"), std::string::npos) << viaLink.error().msg;
}

// Runs body in a child process as another user; returns its exit status.
int AsOtherUser(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the uid is no longer root's, the process may not change its
    // group. 99 marks a failed switch, and _exit keeps the child from running the parent's exit
    // handlers.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 98 stands for a child that did not exit by itself, such as one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// The checks on the file can be got round (a socket made readable, a file
// swapped in): both sides check the user of the process at the other end.
TEST_F(StatusSocketTest, PeersOfAnotherUserAreRefusedBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Other users cannot enter the 0700 directory. The second half also needs write permission,
  // since the child creates its socket there.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);

  {
    auto server = Serve();
    ASSERT_TRUE(server);
    // Mode 0666 lets the other user connect, which leaves the check of the peer's uid as the one
    // thing to stop the request.
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    // 0: connected and got no answer (the end of the stream, or a reset
    // when the server closed without reading the request).
    const int status = AsOtherUser([&] {
      auto fd = NewStreamSocket();
      auto addr = UnixAddress(path_);
      // 2 and 3 report a failed setup and 4 an answer that got through, so none of them passes for
      // a refusal.
      if (!fd || !addr) return 2;
      SetTimeouts(fd->get(), 5s);
      if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return 3;
      (void)SendAll(fd->get(), "status\n");
      auto got = ReadLine(fd->get(), kMaxAnswer);
      return got && !got->empty() ? 4 : 0;
    });
    EXPECT_EQ(status, 0);
  }

  // A socket file of ours and of mode 0600 whose listener runs as another user.
  int ready[2];
  // The child writes one byte once it listens, so the parent does not ask too early.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // The switch comes before listen because the kernel records the listener's credentials at that
    // call, and those are what the asking side sees.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
    auto fd = NewStreamSocket();
    auto addr = UnixAddress(path_);
    if (!fd || !addr || ::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
        ::listen(fd->get(), 1) != 0)
      ::_exit(2);
    (void)::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // The parent has closed its own write end, so a child that dies early makes this read return 0
  // instead of blocking.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // With owner and mode put right, the file itself gives no reason to refuse.
  ASSERT_EQ(::chown(path_.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  auto answer = Ask();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().msg.find("served by uid 65534"), std::string::npos) << answer.error().msg;
}

// What the asking side makes of answers that are not a report.
TEST_F(StatusSocketTest, AnswersOutOfBoundsAreErrors) {
  struct Case {
    std::string answer;
    const char* error;
  };
  const Case cases[] = {
      {"", "gave no status"},
      {std::string(kMaxAnswer + 1, 'x'), "more than"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // The previous round's socket file outlives its descriptor, and bind fails on an existing
    // name. In the first round there is nothing to remove, which is no error here.
    fs::remove(path_, ec);
    auto fd = NewStreamSocket();
    auto addr = UnixAddress(path_);
    ASSERT_TRUE(fd && addr);
    ASSERT_EQ(::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    // Listening starts before the thread does, so a connect that comes ahead of accept waits in
    // the queue.
    ASSERT_EQ(::listen(fd->get(), 1), 0);
    std::thread peer([&] {
      Fd conn(::accept(fd->get(), nullptr, nullptr));
      (void)ReadLine(conn.get(), kMaxRequest);  // the request first: the asker is done sending
      (void)SendAll(conn.get(), c.answer);
    });
    auto answer = Ask();
    // The join precedes the checks: a failed ASSERT returns from the test, and destroying a
    // joinable thread ends the program.
    peer.join();
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().msg.find(c.error), std::string::npos) << answer.error().msg;
  }
}

}  // namespace
}  // namespace vorncli::status
