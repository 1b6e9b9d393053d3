// Runs a Python script over Python's `cryptography` package for the
// cross-checks: one request per input line, one answer per output line.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::crypt::testing {

inline bool PythonCryptographyPresent() {
  return std::system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1") == 0;
}

// Feeds the lines to `python3 -c script` on standard input and returns what
// it printed, line by line (empty when python3 could not run).
inline std::vector<std::string> RunPythonScript(std::string_view script, const std::vector<std::string>& lines) {
  const auto input = std::filesystem::temp_directory_path() / ("crosscheck." + std::to_string(getpid()));
  {
    std::ofstream out(input);
    for (const auto& l : lines) out << l << "\n";
  }
  const std::string cmd = "python3 -c '" + std::string(script) + "' < " + input.string();
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string text;
  if (pipe) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) text.append(buf, n);
  }
  std::filesystem::remove(input);
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tovel::crypt::testing
