// The account requests of a connection: sign-up and sign-in.
#include <algorithm>

#include "tovelcli/ftpclient.h"
#include "tovelcli/ticket.h"
#include "tovelcli/write_order.h"
#include "tovellib/refusal.h"

namespace tovelcli {
namespace {

// Exec, then the threshold: the response on success, else the error.
template <class Res, class Req>
Result<Res> roundtrip(FtpClient& client, const Req& req) {
  Res res;
  // After a failed Exec, res is never looked at: the transport's own error goes back unchanged.
  if (auto r = client.Exec(req, res); !r) return std::unexpected(r.error());
  // A response that carries no header is judged as code 0.
  if (int32_t code = res.has_h() ? res.h().code() : 0; tovel::refusal::IsRefusal(code))
    return std::unexpected(RefusalError(code));
  return res;
}

}  // namespace

Result<FtpClient::SignupResult> FtpClient::Signup(const proto::Signup_Data& data, const std::string& sign) {
  proto::Signup req;
  *req.mutable_data() = data;
  // The signature goes out exactly as the caller supplied it; nothing is computed from data at
  // this point.
  req.set_sign(sign);
  auto res = roundtrip<proto::SignupRes>(*this, req);
  if (!res) return std::unexpected(res.error());
  return SignupResult{res->keyid(), res->accid(), res->email()};
}

Result<SigninAnswer> FtpClient::Signin(const proto::Signin_Data& data, const std::string& sign) {
  proto::Signin req;
  *req.mutable_data() = data;
  req.set_sign(sign);
  auto res = roundtrip<proto::SigninRes>(*this, req);
  if (!res) return std::unexpected(res.error());
  // Features are matched by exact name in the list the server sent, so an empty list leaves all
  // four flags below false. The lambda borrows res and must not outlive this call.
  auto announced = [&](std::string_view ext) {
    return std::ranges::find(res->extensions(), ext) != res->extensions().end();
  };
  SigninAnswer out;
  out.nickname = res->nickname();
  out.label = res->label();
  out.format = res->format();
  out.keyCheck = res->keycheck();
  out.readdirPages = announced(kReaddirPages);
  out.xattrCounts = announced(kXattrCounts);
  // For example, a server that lists only kReaddirPages gets readdirPages true and exactlyOnce
  // false.
  out.exactlyOnce = announced(kExactlyOnce);
  out.orderedPushes = announced(kOrderedPushes);
  return out;
}

}  // namespace tovelcli
