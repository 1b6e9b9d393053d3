// Plain paths as the file system passes them: "/" or "/a/b", every
// component non-empty. Other spellings name the same node on the server
// ("//a", "/a/"), so the cache keys only canonical paths.
#pragma once

#include <string>
#include <string_view>

namespace vorncli::metacache::paths {

// "/" or "/" followed by non-empty components separated by single slashes.
bool Canonical(std::string_view path);

// The directory holding path ("/a/b" -> "/a", "/a" -> "/"); "" for "/".
std::string_view Parent(std::string_view path);

// The last component ("/a/b" -> "b"); "" for "/".
std::string_view Name(std::string_view path);

// dir + "/" + name, without doubling the root's slash.
std::string Join(std::string_view dir, std::string_view name);

// What every path strictly below dir starts with: dir + "/" ("/" for the root).
std::string BelowPrefix(std::string_view dir);

// True when path is dir or lies below it.
bool Within(std::string_view path, std::string_view dir);

// A directory entry's name that can stand as one path component.
bool UsableName(std::string_view name);

}  // namespace vorncli::metacache::paths
