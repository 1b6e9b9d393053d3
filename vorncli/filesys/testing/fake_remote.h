// FakeRemote: the recording fake of the remote operations that the file
// system's tests run against (tovelcli/testing/fake_ops.h).
#pragma once

#include "tovelcli/remote.h"
#include "tovelcli/testing/fake_ops.h"

namespace vorncli::filesys {

using FakeRemote = tovelcli::testing::FakeOps<tovelcli::RemoteOps>;

}  // namespace vorncli::filesys
