// Enrolment (Signup) and sign-in (Signin) checks. Signatures cover the exact
// bytes of the Data sub-message as the client sent them, so the bytes are cut
// from the received message rather than re-serialised.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tovellib/proto/packet.pb.h"
#include "vornsrv/store.h"

namespace vornsrv {

constexpr int64_t kTimeWindow = 300;  // seconds a signed time may differ from the server's clock

// The bytes of the single length-delimited field 1 of a serialised message;
// nothing when it is absent, repeated or the message is malformed.
std::optional<std::string_view> RawField1(std::string_view message);

// Checks a Signup and stores the key. Fills res (besides its header) on success.
Code ServeSignup(Store& store, std::string_view message, int64_t now, proto::SignupRes& res);

// Checks a Signin; on success sets account and fills res (besides its header).
Code ServeSignin(Store& store, std::string_view message, int64_t now, uint64_t& account, proto::SigninRes& res);

}  // namespace vornsrv
