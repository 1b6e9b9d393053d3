#include "vorncli/dialogue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

namespace vorncli {
namespace {

// Feeds bytes through a pipe into the byte loop.
tovel::Result<std::string> ReadFrom(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  auto r = readPasswordBytes(fds[0]);
  close(fds[0]);
  return r;
}

TEST(ReadPasswordBytes, EditingAndEndings) {
  struct Case {
    std::string input;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"secret\nrest", "secret"},
      {"\n", ""},
      {"ab\x7f" "c\n", "ac"},
      {"ab\b\bx\n", "x"},
      {"\x7f\x7fz\n", "z"},
      {"a\rb\r\n", "ab"},
      {std::string("a\0b\n", 4), std::string("a\0b", 3)},
      {"tail", "tail"},   // end of input after some bytes ends the password
      {"\x7f", ""},       // a byte was read, even if it erased nothing
      {"", std::nullopt},  // end of input before any byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    auto r = ReadFrom(c.input);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

// A pseudo-terminal whose slave side stands in for standard input while the
// test runs; the original standard input comes back afterwards.
class PtyStdin {
 public:
  PtyStdin() {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    savedStdin_ = dup(STDIN_FILENO);
    dup2(slave, STDIN_FILENO);
  }
  ~PtyStdin() {
    dup2(savedStdin_, STDIN_FILENO);
    close(savedStdin_);
    close(slave);
    close(master);
  }
  // What the terminal showed so far (prompt and echo).
  std::string Drain() {
    std::string out;
    char buf[256];
    while (true) {
      struct pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) break;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  int master = -1, slave = -1;

 private:
  int savedStdin_ = -1;
};

TEST(ReadRawPassword, NoEchoAndSettingsRestored) {
  PtyStdin pty;
  struct termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  before.c_lflag |= ECHO;
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);

  std::thread typist([&] {
    // Wait for the prompt: it is printed once echo is off.
    std::string seen;
    // The prompt goes to stdout (not the pty); poll the settings instead.
    for (int i = 0; i < 200; ++i) {
      struct termios now{};
      tcgetattr(pty.slave, &now);
      if (!(now.c_lflag & ECHO)) break;
      usleep(10000);
    }
    const char typed[] = "hunter2\r";  // CR is mapped to NL by the terminal
    (void)!write(pty.master, typed, sizeof typed - 1);
  });
  testing::internal::CaptureStdout();
  auto r = readRawPassword("输入密码:");
  std::string shown = testing::internal::GetCapturedStdout();
  typist.join();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "hunter2");
  EXPECT_EQ(shown, "输入密码:");
  EXPECT_EQ(pty.Drain().find("hunter2"), std::string::npos);  // never echoed

  struct termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(ReadRawPassword, StdinThatIsNotATerminalIsAnError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  (void)!write(fds[1], "pw\n", 3);
  int saved = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  auto r = readRawPassword("输入密码:");
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(r);
}

TEST(ReadRawPassword, EndOfInputBeforeAnyByteIsAnError) {
  PtyStdin pty;
  std::thread typist([&] {
    usleep(100000);
    (void)!write(pty.master, "\x04", 1);  // ^D on an empty line: end of input
  });
  auto r = readRawPassword("");
  typist.join();
  EXPECT_FALSE(r);
}

// A terminating signal during the prompt ends the process by the signal's own
// action, and the terminal gets its echo back first.
TEST(ReadRawPassword, SignalDuringThePromptRestoresTheTerminal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, STDIN_FILENO);
      (void)readRawPassword("pw:");
      _exit(0);
    }
    bool echoOff = false;
    for (int i = 0; i < 300 && !echoOff; ++i) {
      struct termios now{};
      tcgetattr(slave, &now);
      echoOff = !(now.c_lflag & ECHO);
      if (!echoOff) usleep(10000);
    }
    EXPECT_TRUE(echoOff);
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), sig);
    }
    struct termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
    close(slave);
    close(master);
  }
}

}  // namespace
}  // namespace vorncli
