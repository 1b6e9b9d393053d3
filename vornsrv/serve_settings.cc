/*
 * Turns the text of a setting into a field of ServerOptions: the name picks the field, and the
 * value is parsed and bounded before the field is written, so a failed call leaves the options as
 * they were. CheckServeSetting takes the same path, so that checking and applying accept the same
 * values.
 */
#include "vornsrv/serve_settings.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

namespace vornsrv {
namespace {

constexpr uint64_t kMaxSeconds = 365ull * 24 * 3600;

// A whole positive number, at most max.
std::optional<uint64_t> Positive(std::string_view v, uint64_t max) {
  uint64_t n = 0;
  // For an unsigned type from_chars accepts neither a sign nor leading space, and the test of end
  // refuses trailing text: "30" gives 30, while "+30", "30s" and "" give nothing.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n == 0 || n > max) return std::nullopt;
  return n;
}

}  // namespace

bool IsServeSetting(std::string_view name) {
  return std::find(kServeSettingNames.begin(), kServeSettingNames.end(), name) != kServeSettingNames.end();
}

tovel::Result<void> ApplyServeSetting(ServerOptions& opts, std::string_view name, std::string_view value) {
  if (name == "trusted-proxies") {
    auto ranges = AddressRanges::Parse(value);
    if (!ranges) return tovel::Fail("takes IP addresses and prefixes (" + ranges.error().msg + ")");
    opts.trustedProxies = std::move(*ranges);
    return {};
  }
  // A name that is no duration leaves this null and falls through to the counts.
  std::chrono::milliseconds* duration = name == "signin-timeout" ? &opts.signinTimeout
                                        : name == "idle-timeout" ? &opts.idleTimeout
                                        : name == "write-timeout" ? &opts.writeTimeout
                                                                  : nullptr;
  if (duration) {
    auto secs = Positive(value, kMaxSeconds);
    if (!secs) return tovel::Fail("takes a number of seconds");
    *duration = std::chrono::seconds(*secs);
    return {};
  }
  size_t* count = name == "max-signing-in"               ? &opts.maxSigningIn
                  : name == "max-signing-in-per-address" ? &opts.maxSigningInPerAddress
                  : name == "max-per-account"            ? &opts.maxPerAccount
                                                         : nullptr;
  if (count) {
    auto n = Positive(value, 1'000'000);
    if (!n) return tovel::Fail("takes a positive number");
    *count = *n;
    return {};
  }
  // Reached for names outside kServeSettingNames; a name added to that table needs a branch above
  // as well, or it ends here.
  return tovel::Fail("is no setting of serve");
}

tovel::Result<void> CheckServeSetting(std::string_view name, std::string_view value) {
  ServerOptions scratch;
  return ApplyServeSetting(scratch, name, value);
}

}  // namespace vornsrv
