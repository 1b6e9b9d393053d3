// FakeWire: the recording fake of the sealed operations that the link's
// tests run against (tovelcli/testing/fake_ops.h).
#pragma once

#include "tovelcli/testing/fake_ops.h"
#include "tovelcli/wire.h"

namespace vorncli::link::testing {

using FakeWire = tovelcli::testing::FakeOps<tovelcli::WireOps>;

}  // namespace vorncli::link::testing
