// FakeWire: filesys's FakeRemote over WireOps, for the link's tests: it
// records every call and answers from configurable hooks.
#pragma once

#include "tovelcli/wire.h"
#include "vorncli/filesys/testing/fake_remote.h"

namespace vorncli::link::testing {

using FakeWire = filesys::BasicFakeRemote<tovelcli::WireOps>;

}  // namespace vorncli::link::testing
