// Delivery of SIGINT, SIGTERM and SIGHUP into the main flow's signal queue.
#pragma once

#include <functional>
#include <memory>

#include "tovelcli/signal_queue.h"

namespace vorncli {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that every thread
// started afterwards inherits the mask, and starts one thread that takes them
// with sigwait: for each, onSignal runs if given, then it is posted into
// sigchan (dropped when it is full). The main flow passes no onSignal: it
// takes the signals from sigchan and runs the end itself. SIGPIPE is
// ignored. Must run before any other thread is started. The watcher lives as
// long as the process.
void StartSignalWatcher(std::shared_ptr<tovelcli::SignalQueue> sigchan, std::function<void()> onSignal);

}  // namespace vorncli
