#include "vorncli/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "tovellib/log.h"

namespace vorncli {

void StartSignalWatcher(std::shared_ptr<tovelcli::SignalQueue> sigchan, std::function<void()> onSignal) {
  // A write to a connection the server closed must be an error, not the end
  // of the process (libfuse's own set-up would ignore it too).
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A hang-up of the terminal unmounts like libfuse's own handler would,
  // instead of leaving a dead mount behind.
  sigaddset(&set, SIGHUP);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) VFATAL("signal mask: {}", std::strerror(rc));
  std::thread([set, sigchan = std::move(sigchan), onSignal = std::move(onSignal)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // The volume's reaction first: it ends the client's session on the
      // connection there is, before the loop takes the signal and ends it.
      if (onSignal) onSignal();
      sigchan->TryPost(sig);
    }
  }).detach();
}

}  // namespace vorncli
