/*
 * Splits, joins and compares path strings by their slashes alone, without asking any file system.
 * Parent and Name return views into their argument, which must outlive them.
 */
#include "vorncli/metacache/paths.h"

namespace vorncli::metacache::paths {

bool Canonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  return path.back() != '/' && path.find("//") == std::string_view::npos;
}

std::string_view Parent(std::string_view path) {
  if (path.size() <= 1) return {};
  size_t slash = path.rfind('/');
  // A slash at 0 is the root and is kept: /a gives /, while /a/b is cut at 2 and gives /a.
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string_view Name(std::string_view path) {
  if (path.size() <= 1) return {};
  return path.substr(path.rfind('/') + 1);
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out = BelowPrefix(dir);
  out += name;
  return out;
}

std::string BelowPrefix(std::string_view dir) {
  std::string out(dir);
  if (out != "/") out += '/';
  return out;
}

bool Within(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir == "/") return path.starts_with('/');
  // The byte after the prefix must be a slash: for /ab in /a it is b, so the answer is false.
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

bool UsableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace vorncli::metacache::paths
