// The main flow: the terminal dialogue, then one connection at a time, each
// with its own remote client and a sign-in task that signs in and hands the
// client to the volume, which the first sign-in mounts. The volume stays
// mounted across reconnects; the program ends on a signal or when the volume
// is unmounted from outside.
#pragma once

#include <string>
#include <vector>

#include "vorncli/startup.h"

namespace vorncli {

// Returns the exit status: 0 when the flow ends (signal, outside unmount,
// password mismatch, wrong password) with every written block on the server,
// 1 when written blocks could not be pushed at the end or mounting failed.
// Fatal conditions end the process from wherever they happen. The order of
// the end is written down at Flow::finish in mainflow.cc.
int MainFlow(const Paths& paths, const Settings& settings, const std::vector<std::string>& args);

}  // namespace vorncli
