/*
 * Reads secrets from a terminal or a file and overwrites them when they are done with; AskTwice is
 * built on Ask and wipes the answers it does not return, while the caller has to Wipe the one it
 * gets.
 */
#include "vornctl/key_secrets.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vornlib/password_input.h"
#include "tovellib/errno_error.h"
#include "tovellib/unique_fd.h"

namespace vornctl {
namespace {

using Fd = tovel::UniqueFd;

}  // namespace

void Wipe(std::string& secret) {
  // Must come before clear(), which sets the size to 0 and would leave nothing to overwrite.
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

tovel::Result<std::string> SecretSource::Ask(const char* prompt) const {
  if (file_) {
    Fd fd(::open(file_->c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return tovel::FailErrno(*file_);
    auto line = vorn::readPasswordBytes(fd.get());
    if (!line) return tovel::Fail(fmt::format("{}: {}", *file_, line.error().msg));
    return line;
  }
  auto typed = vorn::readRawPassword(prompt);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return typed;
}

tovel::Result<std::string> SecretSource::AskTwice(const char* prompt, const char* again, const char* mismatch) const {
  auto first = Ask(prompt);
  // A file source stops here, so it is opened only once.
  if (!first || file_) return first;
  auto second = Ask(again);
  if (!second) {
    Wipe(*first);
    return second;
  }
  bool same = *first == *second;
  Wipe(*second);
  if (!same) {
    Wipe(*first);
    return tovel::Fail(mismatch);
  }
  return first;
}

}  // namespace vornctl
