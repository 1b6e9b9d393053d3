// vornctl status [--json] [--wait]: the state of the user's running vorncli,
// asked over its status socket.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "vorncli/status/client.h"
#include "vorncli/status/report.h"
#include "vornctl/commands.h"
#include "vornctl/help.h"
#include "vornctl/status_text.h"
#include "vornctl/usage.h"
#include "vornlib/config.h"

namespace vornctl {
namespace {

using namespace std::chrono_literals;
namespace status = vorncli::status;

// How long one answer may take: the client reads every open file's figures
// under that file's lock.
constexpr auto kAnswerTimeout = 30s;
// How often --wait asks again.
constexpr auto kWaitPoll = 200ms;

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "vornctl: %s\n", msg.c_str());
  return 1;
}

// A push that failed and is not being retried right now: waiting on would
// not end while its cause lasts.
const status::FileFigures* failedPush(const status::StatusReport& r) {
  for (const auto& f : r.files) {
    if (!f.error.empty() && f.pushesInFlight == 0) return &f;
  }
  return nullptr;
}

}  // namespace

int RunStatus(const std::vector<std::string>& args) {
  bool json = false;
  bool wait = false;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else if (a == "--wait") {
      wait = true;
    } else {
      std::fprintf(stderr, "vornctl status: unknown argument %s\n", a.c_str());
      return UsageError(help::kStatusHelp);
    }
  }
  const std::string socketPath = vorn::StatusSocketPath(vorn::getHomeDir());
  for (;;) {
    auto answer = status::AskStatus(socketPath, kAnswerTimeout);
    if (!answer) return fail(answer.error().msg);
    auto report = status::FromJson(*answer);
    if (!report) return fail("cannot read the status vorncli sent: " + report.error().msg);
    // --wait alone prints nothing: its exit status is the answer.
    if (!wait || !status::Pending(*report)) {
      if (json) print(*answer + "\n");
      else if (!wait) print(StatusText(*report));
      return 0;
    }
    if (const auto* f = failedPush(*report)) {
      return fail(EscapedForTerminal(f->path) + ": the last push failed (" + EscapedForTerminal(f->error) +
                  "); its bytes have not reached the server");
    }
    std::this_thread::sleep_for(kWaitPoll);
  }
}

}  // namespace vornctl
