#include "vorncli/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "tovellib/log.h"

namespace vorncli {

void StartSignalWatcher(std::shared_ptr<tovelcli::SignalQueue> sigchan, std::function<void()> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) VFATAL("signal mask: {}", std::strerror(rc));
  std::thread([set, sigchan = std::move(sigchan), onSignal = std::move(onSignal)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      sigchan->TryPost(sig);
      if (onSignal) onSignal();
    }
  }).detach();
}

}  // namespace vorncli
