// The implementations behind MakeFormat, one file each.
#pragma once

#include <memory>

#include "tovelcli/seal/format.h"

namespace tovelcli::seal {

std::unique_ptr<ContentFormat> MakeV1(const tovel::crypt::Key& contentKey);
Result<std::unique_ptr<ContentFormat>> MakeV2(const tovel::crypt::Key& contentKey);

}  // namespace tovelcli::seal
