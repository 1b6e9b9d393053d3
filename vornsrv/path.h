// Paths as clients send them: a leading "/" and components of opaque
// (encrypted, base64url) text that the server never decodes.
#pragma once

#include <string_view>
#include <vector>

#include "vornsrv/store.h"

namespace vornsrv {

// An encrypted component of a 255-byte name is 362 characters long.
constexpr size_t kMaxComponent = 362;

// Splits path into its non-empty components ("/" gives none). A path without
// a leading "/" is refusal::kBadRequest; a component longer than kMaxComponent
// is kENAMETOOLONG.
Out<std::vector<std::string_view>> SplitPath(std::string_view path);

}  // namespace vornsrv
