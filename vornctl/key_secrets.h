// Where "vornctl key" takes a secret from: the terminal, asked without echo
// like vorncli's own prompts, or the first line of a file (for scripts).
#pragma once

#include <optional>
#include <string>

#include "tovellib/error.h"

namespace vornctl {

class SecretSource {
 public:
  // From the terminal, or from `file` when given.
  explicit SecretSource(std::optional<std::string> file) : file_(std::move(file)) {}

  // Asks once (or reads the file's first line).
  tovel::Result<std::string> Ask(const char* prompt) const;
  // Asks twice and insists on the same answer; a file is read once, as a
  // script has nothing to mistype. A mismatch is the error `mismatch`.
  tovel::Result<std::string> AskTwice(const char* prompt, const char* again, const char* mismatch) const;

 private:
  std::optional<std::string> file_;
};

// Overwrites a secret before it is dropped.
void Wipe(std::string& secret);

}  // namespace vornctl
