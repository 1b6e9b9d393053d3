// Text encodings: unpadded URL-safe base64 (RFC 4648 section 5) and hex.
//
// Base64 decoding refuses padding, newlines and characters of other
// alphabets, and lengths that no encoding produces (len % 4 == 1). Unused low
// bits of the last character are ignored rather than refused, so any text the
// encoder could have produced up to those bits decodes.
#include <fmt/format.h>

#include <array>

#include "tovellib/crypt/crypt.h"

namespace tovel::crypt {
namespace {

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> Base64UrlValues() {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Url[i])] = i;
  return t;
}
constexpr auto kBase64UrlValues = Base64UrlValues();

constexpr std::array<uint8_t, 256> HexValues() {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}
constexpr auto kHexValues = HexValues();

std::unexpected<Error> IllegalBase64(size_t pos) {
  return Fail(fmt::format("illegal base64 data at input byte {}", pos));
}

// "U+0067 'g'", with the quoted character only where it is printable
// (ASCII or Latin-1, the byte taken as a code point).
std::unexpected<Error> InvalidHexByte(uint8_t b) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", b);
  if (b >= 0x20 && b < 0x7f) {
    text += fmt::format(" '{}'", static_cast<char>(b));
  } else if (b >= 0xa1 && b != 0xad) {
    const char utf8[] = {static_cast<char>(0xc0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3f)), 0};
    text += fmt::format(" '{}'", utf8);
  }
  return Fail(std::move(text));
}

}  // namespace

std::string Base64UrlEncode(ByteView data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kBase64Url[v >> 18];
    out += kBase64Url[(v >> 12) & 63];
    out += kBase64Url[(v >> 6) & 63];
    out += kBase64Url[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += kBase64Url[v >> 18];
    out += kBase64Url[(v >> 12) & 63];
    if (rest == 2) out += kBase64Url[(v >> 6) & 63];
  }
  return out;
}

Result<Bytes> Base64UrlDecode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (kBase64UrlValues[static_cast<uint8_t>(text[i])] == kInvalid) return IllegalBase64(i);
  }
  // One character alone carries only 6 bits: no byte string encodes to it.
  if (text.size() % 4 == 1) return IllegalBase64(text.size() - 1);
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    acc = (acc << 6) | kBase64UrlValues[static_cast<uint8_t>(c)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string HexEncode(ByteView data) {
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  // Every character is checked first, so a bad character is reported even in
  // a text of odd length.
  for (char c : text) {
    if (kHexValues[static_cast<uint8_t>(c)] == kInvalid) return InvalidHexByte(static_cast<uint8_t>(c));
  }
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(kHexValues[static_cast<uint8_t>(text[2 * i])] << 4 |
                                  kHexValues[static_cast<uint8_t>(text[2 * i + 1])]);
  }
  return out;
}

}  // namespace tovel::crypt
