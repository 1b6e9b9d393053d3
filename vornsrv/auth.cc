/*
 * Answers the two requests by which a client proves it holds a private key: enrolling a public key
 * against a code, and signing in with an enrolled one. Both handlers cut the signed bytes from the
 * raw message, parse those same bytes, check the signed time, verify the signature and only then
 * change the store. They differ in where the public key comes from: the message itself at signup,
 * the store's record at sign-in. Store errors pass through Refusal on their way to the client.
 */
#include "vornsrv/auth.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "tovellib/crypt/crypt.h"
#include "tovellib/time_convert.h"
#include "vornsrv/handlers.h"
#include "vornsrv/key_checks.h"

namespace vornsrv {
namespace {

using google::protobuf::internal::WireFormatLite;
namespace crypt = tovel::crypt;

// Both ends count: at now = 1000 the seconds 700 and 1300 pass, 699 and 1301 do not.
bool InWindow(const google::protobuf::Timestamp& t, int64_t now) {
  if (!tovel::ValidTimestamp(t)) return false;
  int64_t s = t.seconds();
  return s >= now - kTimeWindow && s <= now + kTimeWindow;
}

crypt::ByteView Bytes(std::string_view s) { return crypt::AsBytes(s); }

// The store's refusal when it is one the client acts on (the expected ones,
// or a backend that cannot be reached: try again later), else an internal one.
Code Refusal(Code c, Code expected, Code alsoExpected = kOk) {
  // kOk as alsoExpected means there is no second expected code.
  bool known = c == expected || (alsoExpected != kOk && c == alsoExpected) || c == refusal::kUnavailable;
  return known ? c : refusal::kInternal;
}

}  // namespace

std::optional<std::string_view> RawField1(std::string_view message) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(message.data()),
                                            static_cast<int>(message.size()));
  std::optional<std::string_view> found;
  for (;;) {
    uint32_t tag = in.ReadTag();
    // ReadTag also gives 0 for a tag it cannot read, so the result counts only once the whole
    // message is consumed.
    if (tag == 0) return in.CurrentPosition() == static_cast<int>(message.size()) ? found : std::nullopt;
    if (WireFormatLite::GetTagFieldNumber(tag) == 1) {
      // Protobuf's parser would merge a second field 1 into the first, and the request would then
      // hold more than the bytes returned here.
      if (found || WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED)
        return std::nullopt;
      uint32_t len;
      if (!in.ReadVarint32(&len)) return std::nullopt;
      int start = in.CurrentPosition();
      // len is held against what is left before it is narrowed to int.
      if (len > message.size() - static_cast<size_t>(start) || !in.Skip(static_cast<int>(len))) return std::nullopt;
      // A view into message, valid only as long as the caller's buffer.
      found = message.substr(static_cast<size_t>(start), len);
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return std::nullopt;
  }
}

Code ServeSignup(Store& store, std::string_view message, int64_t now, proto::SignupRes& res) {
  proto::Signup req;
  auto raw = RawField1(message);
  proto::Signup_Data data;
  // data is parsed from the cut bytes and req supplies only the signature, so the fields used
  // below are those the signature covers.
  if (!raw || !req.ParseFromArray(message.data(), static_cast<int>(message.size())) ||
      !data.ParseFromArray(raw->data(), static_cast<int>(raw->size())))
    return refusal::kBadRequest;
  if (!InWindow(data.time(), now)) return refusal::kStaleTime;
  auto key = crypt::ParsePKIXPublicKey(Bytes(data.publickey()), crypt::KeyType::Ec);
  if (!key) return refusal::kBadPublicKey;
  if (req.sign().size() != crypt::kSigSize || !crypt::Verify(Bytes(*raw), Bytes(req.sign()), key->get()))
    return refusal::kBadSignature;
  if (!data.keycheck().empty() && data.keycheck().size() != kKeyCheckSize) return refusal::kBadRequest;
  // Enrol comes after all other checks, so a request refused above leaves the code unused.
  auto enrolled = store.Enrol(crypt::Sha256(Bytes(data.code())), data.publickey(), data.keycheck(), now);
  if (!enrolled) return Refusal(enrolled.error(), refusal::kBadCode, refusal::kKeyMismatch);
  res.set_keyid(enrolled->keyId);
  res.set_accid(enrolled->accId);
  res.set_email(enrolled->email);
  return kOk;
}

Code ServeSignin(Store& store, std::string_view message, int64_t now, uint64_t& account, proto::SigninRes& res) {
  proto::Signin req;
  auto raw = RawField1(message);
  proto::Signin_Data data;
  if (!raw || !req.ParseFromArray(message.data(), static_cast<int>(message.size())) ||
      !data.ParseFromArray(raw->data(), static_cast<int>(raw->size())))
    return refusal::kBadRequest;
  if (!InWindow(data.time(), now)) return refusal::kStaleTime;
  auto rec = store.GetKey(data.keyid());
  if (!rec) return Refusal(rec.error(), refusal::kUnknownKey);
  auto key = crypt::ParsePKIXPublicKey(Bytes(rec->publicKey), crypt::KeyType::Ec);
  // Signup stores only keys that passed this same parse, so a failure is not the client's.
  if (!key) return refusal::kInternal;
  if (req.sign().size() != crypt::kSigSize || !crypt::Verify(Bytes(*raw), Bytes(req.sign()), key->get()))
    return refusal::kBadSignature;
  // A signed time is accepted within the window on either side, so a used
  // Signin.Data is remembered for twice the window.
  auto seen = store.RememberSignin(crypt::Sha256(Bytes(*raw)), now + 2 * kTimeWindow + 1, now);
  if (!seen) return Refusal(seen.error(), refusal::kReplay);
  // Set only after the last check, so a refusal leaves account as it was.
  account = rec->accId;
  res.set_label(rec->label);
  res.set_nickname(rec->nickname);
  res.add_extensions(kReaddirPagesExtension);
  res.add_extensions(kXattrCountsExtension);
  res.add_extensions(kExactlyOnceExtension);
  res.add_extensions(kOrderedPushesExtension);
  // Always sent, 1 included: a client can tell this server from one that
  // knows nothing of formats (which sends 0).
  res.set_format(Number(rec->format));
  res.set_keycheck(rec->keyCheck);
  return kOk;
}

}  // namespace vornsrv
