#include "vornlib/password_input.h"

#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace vorn {
namespace {

using tovel::Fail;

// The terminal settings the handlers below put back. Signal handlers can only
// reach static storage; these are set before the handlers are installed and
// only read by them.
struct termios gSavedTermios;
struct termios gQuietTermios;

// A terminating signal during the prompt: put the terminal back, then let the
// signal's default action end the process (SA_RESETHAND + SA_NODEFER make the
// re-raise take effect at once).
void onFatalSignal(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTermios);
  raise(sig);
}

void onStopSignal(int sig);

void armStopHandler() {
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sa.sa_flags = SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, nullptr);
}

// ^Z during the prompt: stop with the user's settings in place, and switch
// echo off again when continued.
void onStopSignal(int) {
  int saved = errno;
  tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTermios);
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);  // stops here until SIGCONT
  armStopHandler();
  tcsetattr(STDIN_FILENO, TCSANOW, &gQuietTermios);
  errno = saved;
}

constexpr std::array<int, 4> kFatalSignals{SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// Echo off for the lifetime of the object; the previous settings and signal
// dispositions come back on every way out.
class QuietTerminal {
 public:
  static tovel::Result<std::unique_ptr<QuietTerminal>> Enter() {
    struct termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return Fail(fmt::format("read password: {}", std::strerror(errno)));
    std::unique_ptr<QuietTerminal> q(new QuietTerminal());
    gSavedTermios = saved;
    gQuietTermios = saved;
    gQuietTermios.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    gQuietTermios.c_lflag |= ICANON | ISIG;
    gQuietTermios.c_iflag |= ICRNL;
    struct sigaction sa{};
    sa.sa_handler = onFatalSignal;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kFatalSignals.size(); ++i) sigaction(kFatalSignals[i], &sa, &q->oldFatal_[i]);
    sigaction(SIGTSTP, nullptr, &q->oldStop_);
    armStopHandler();
    if (tcsetattr(STDIN_FILENO, TCSANOW, &gQuietTermios) != 0) {
      return Fail(fmt::format("read password: {}", std::strerror(errno)));  // destructor restores
    }
    return q;
  }
  ~QuietTerminal() {
    tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTermios);
    for (size_t i = 0; i < kFatalSignals.size(); ++i) sigaction(kFatalSignals[i], &oldFatal_[i], nullptr);
    sigaction(SIGTSTP, &oldStop_, nullptr);
  }

 private:
  QuietTerminal() = default;
  std::array<struct sigaction, kFatalSignals.size()> oldFatal_{};
  struct sigaction oldStop_{};
};

void printText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

tovel::Result<std::string> readPasswordBytes(int fd) {
  std::string password;
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fill(password.begin(), password.end(), '\0');
      return Fail(fmt::format("read password: {}", std::strerror(errno)));
    }
    if (n == 0) {
      if (any) return password;
      return Fail("read password: EOF");
    }
    any = true;
    switch (c) {
      case '\x7f':
      case '\b':
        if (!password.empty()) {
          password.back() = '\0';
          password.pop_back();
        }
        break;
      case '\n':
        return password;
      case '\r':
        break;
      default:
        password.push_back(c);
    }
  }
}

tovel::Result<std::string> readRawPassword(const char* prompt) {
  auto quiet = QuietTerminal::Enter();
  if (!quiet) return std::unexpected(quiet.error());
  printText(prompt);
  return readPasswordBytes(STDIN_FILENO);
}

}  // namespace vorn
