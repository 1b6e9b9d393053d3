#include "vornsrv/path.h"

namespace vornsrv {

Out<std::vector<std::string_view>> SplitPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return Err(refusal::kBadRequest);
  std::vector<std::string_view> parts;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    auto part = path.substr(pos, slash - pos);
    if (part.size() > kMaxComponent) return Err(kENAMETOOLONG);
    if (!part.empty()) parts.push_back(part);
    pos = slash + 1;
  }
  return parts;
}

}  // namespace vornsrv
