/*
 * Picks the content format an account speaks and applies it to whole paths. A number announced by
 * the server becomes a Format, which MakeFormat turns into a keyed implementation, with v2 wrapped
 * in a cache of names. The helpers for entry names check what an opened name may be, since opening
 * alone does not make it usable in a directory.
 */
#include "tovelcli/seal/format.h"

#include "tovelcli/seal/formats.h"
#include "tovelcli/seal/name_cache.h"

namespace tovelcli::seal {

Result<Format> FormatOf(uint32_t announced) {
  switch (announced) {
    case 0:
    case 1: return Format::V1;
    case 2: return Format::V2;
    default: return tovel::Fail(std::string(kUnknownFormat) + " " + std::to_string(announced));
  }
}

size_t BlockOverhead(Format format) {
  return format == Format::V2 ? tovel::crypt::kRandomNonceOverhead : tovel::crypt::kTagSize;
}

Result<std::unique_ptr<ContentFormat>> MakeFormat(Format format, const tovel::crypt::Key& contentKey) {
  if (format == Format::V1) return MakeV1(contentKey);
  if (format == Format::V2) {
    // AES-SIV names cost microseconds each; v1's cost less than a look-up.
    auto v2 = MakeV2(contentKey);
    if (!v2) return v2;
    return RememberNames(std::move(*v2));
  }
  return tovel::Fail(kUnknownFormat);
}

bool IsEntryName(std::string_view name) {
  // The view is given its length of 2, because built from the bare literal it would end at the NUL
  // and search for '/' alone.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) ==
                                                                               std::string_view::npos;
}

std::string DescribeBadName(std::string_view name) {
  if (name.empty()) return "an empty string";
  if (name == "." || name == "..") return "'" + std::string(name) + "'";
  if (name.find('/') != std::string_view::npos) return "a name with '/'";
  // What remains once the other reasons are ruled out, so this holds only for a name that
  // IsEntryName refused.
  return "a name with a NUL byte";
}

Result<std::string> SealPath(const ContentFormat& format, std::string_view path) {
  std::string out;
  out.reserve(path.size() * 2 + 32);
  size_t begin = 0;
  for (;;) {
    size_t slash = path.find('/', begin);
    // "/a//b" gives the components "", "a", "" and "b"; the empty ones add nothing and each slash
    // is copied, so the result is "/", sealed a, "//", sealed b.
    std::string_view comp = path.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin);
    if (!comp.empty()) {
      auto sealed = format.SealName(comp);
      if (!sealed) return std::unexpected(sealed.error());
      out += *sealed;
    }
    // Leaves before a slash is added: "a" gets none at its end, while "a/" keeps its own and ends
    // on an empty component.
    if (slash == std::string_view::npos) break;
    out += '/';
    begin = slash + 1;
  }
  return out;
}

}  // namespace tovelcli::seal
