#include "vornsrv/dispatch.h"

#include <algorithm>
#include <type_traits>
#include <unordered_map>

#include "tovellib/codec.h"
#include "tovellib/time_convert.h"
#include "vornsrv/auth.h"
#include "vornsrv/exactly_once.h"

namespace vornsrv {
namespace {

using Handler = std::string (*)(HandlerContext&, const std::string& data);

// A response holding only a header: every response has it as field 1.
std::string HeaderOnly(Code code) {
  proto::Pong res;
  res.mutable_h()->set_code(code);
  return res.SerializeAsString();
}

// The requests a ticket applies once: every data-changing one but Flush,
// which changes nothing a second time.
template <class Req>
constexpr bool kAppliedOnce =
    std::is_same_v<Req, proto::NewNode> || std::is_same_v<Req, proto::RemoveNode> ||
    std::is_same_v<Req, proto::Rename> || std::is_same_v<Req, proto::Truncate> || std::is_same_v<Req, proto::Write> ||
    std::is_same_v<Req, proto::Setxattr> || std::is_same_v<Req, proto::Removexattr> ||
    std::is_same_v<Req, proto::Chmod> || std::is_same_v<Req, proto::Utimens> || std::is_same_v<Req, proto::Chflags> ||
    std::is_same_v<Req, proto::Setcrtime> || std::is_same_v<Req, proto::Setchgtime>;

// A recorded outcome as the answer: NewNode and Write carry a value, the
// others their code alone.
Code Replay(HandlerContext& c, const Reply& r, proto::NewNodeRes& res) { return ReplayNewNode(c, r, res); }
Code Replay(HandlerContext& c, const Reply& r, proto::WriteRes& res) { return ReplayWrite(c, r, res); }
template <class Res>
Code Replay(HandlerContext&, const Reply& r, Res&) {
  return r.code;
}

template <class Req, class Res, Code (*Fn)(HandlerContext&, const Req&, Res&)>
std::string Run(HandlerContext& c, const std::string& data) {
  Req req;
  Res res;
  Code code;
  if (!req.ParseFromString(data)) {
    code = kRefuseBadRequest;
  } else if (kAppliedOnce<Req> && c.ticket) {
    code = ServeOnce(
        c.store, c.account, *c.ticket, c.now, [&] { return Fn(c, req, res); },
        [&](const Reply& r) {
          res.Clear();
          return Replay(c, r, res);
        });
  } else {
    code = Fn(c, req, res);
  }
  if (code != kOk) res.Clear();
  res.mutable_h()->set_code(code);
  return res.SerializeAsString();
}

const std::unordered_map<uint64_t, Handler>& Handlers() {
  using namespace proto;
  static const std::unordered_map<uint64_t, Handler> table = {
#define VORN_HANDLER(name) {tovel::FuncHashOfName(#name), &Run<name, name##Res, &Handle##name>}
      VORN_HANDLER(GetStatfs),   VORN_HANDLER(NewNode),   VORN_HANDLER(RemoveNode), VORN_HANDLER(OpenNode),
      VORN_HANDLER(Readdir),     VORN_HANDLER(GetStat),   VORN_HANDLER(Rename),     VORN_HANDLER(Truncate),
      VORN_HANDLER(Read),        VORN_HANDLER(CachedRead), VORN_HANDLER(Write),     VORN_HANDLER(Flush),
      VORN_HANDLER(Release),     VORN_HANDLER(Setxattr),  VORN_HANDLER(Getxattr),   VORN_HANDLER(Removexattr),
      VORN_HANDLER(Listxattr),   VORN_HANDLER(Chmod),     VORN_HANDLER(Utimens),    VORN_HANDLER(Chflags),
      VORN_HANDLER(Setcrtime),   VORN_HANDLER(Setchgtime),
#undef VORN_HANDLER
  };
  return table;
}

const uint64_t kPing = tovel::FuncHashOfName("Ping");
const uint64_t kSignup = tovel::FuncHashOfName("Signup");
const uint64_t kSignin = tovel::FuncHashOfName("Signin");
const uint64_t kEndSession = tovel::FuncHashOfName("EndSession");

}  // namespace

Dispatcher::Dispatcher(DispatchOptions opts) : opts_(std::move(opts)) {}

std::optional<proto::Packet> Dispatcher::Decode(std::span<const uint8_t> payload) {
  proto::Packet p;
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return std::nullopt;
  return p;
}

bool Dispatcher::IsAccountRequest(uint64_t funcHash) { return funcHash == kSignup || funcHash == kSignin; }

bool Dispatcher::IsQuickRead(uint64_t funcHash) {
  static const uint64_t quick[] = {kPing,
                                   tovel::FuncHashOfName("GetStat"),
                                   tovel::FuncHashOfName("OpenNode"),
                                   tovel::FuncHashOfName("Getxattr"),
                                   tovel::FuncHashOfName("Listxattr"),
                                   tovel::FuncHashOfName("Release")};
  return std::find(std::begin(quick), std::end(quick), funcHash) != std::end(quick);
}

bool Dispatcher::IsDataChanging(uint64_t funcHash) {
  static const uint64_t changes[] = {
      tovel::FuncHashOfName("NewNode"),  tovel::FuncHashOfName("RemoveNode"),  tovel::FuncHashOfName("Rename"),
      tovel::FuncHashOfName("Truncate"), tovel::FuncHashOfName("Write"),       tovel::FuncHashOfName("Flush"),
      tovel::FuncHashOfName("Setxattr"), tovel::FuncHashOfName("Removexattr"), tovel::FuncHashOfName("Chmod"),
      tovel::FuncHashOfName("Utimens"),  tovel::FuncHashOfName("Chflags"),     tovel::FuncHashOfName("Setcrtime"),
      tovel::FuncHashOfName("Setchgtime")};
  return std::find(std::begin(changes), std::end(changes), funcHash) != std::end(changes);
}

std::string Dispatcher::Respond(Store& store, std::atomic<uint64_t>& account, const proto::Packet& req) const {
  uint64_t fh = req.funchash();
  Time now = opts_.clock();
  if (fh == kPing) {
    proto::Ping ping;
    proto::Pong pong;
    pong.mutable_h()->set_code(ping.ParseFromString(req.data()) ? kOk : kRefuseBadRequest);
    tovel::SetTimestamp(pong.mutable_time(), now);
    return pong.SerializeAsString();
  }
  if (fh == kSignup) {
    proto::SignupRes res;
    Code code = ServeSignup(store, req.data(), now.sec, res);
    if (code != kOk) res.Clear();
    res.mutable_h()->set_code(code);
    return res.SerializeAsString();
  }
  if (fh == kSignin) {
    proto::SigninRes res;
    uint64_t acc = 0;
    Code code = account.load() != 0 ? kRefuseAlreadySignedIn : ServeSignin(store, req.data(), now.sec, acc, res);
    if (code == kOk) {
      account.store(acc);
      // Sign-ins sweep the sessions nobody has used for a day, a few at a
      // time; a failure leaves them for the next one.
      (void)store.ExpireReplySessions(now.sec - kReplySessionIdle);
    } else {
      res.Clear();
    }
    res.mutable_h()->set_code(code);
    return res.SerializeAsString();
  }
  // Not ordered with the connection's changes: a client ends its session as
  // its last request, and the end of its connection right behind must not
  // drop it as it drops changes not yet started.
  if (fh == kEndSession) {
    uint64_t acc = account.load();
    if (acc == 0) return HeaderOnly(kRefuseNotSignedIn);
    auto ticket = TicketOf(req);
    if (!ticket || !*ticket) return HeaderOnly(kRefuseBadRequest);
    return HeaderOnly(ResultCode(store.EndReplySession(acc, (*ticket)->session)));
  }
  auto it = Handlers().find(fh);
  if (it == Handlers().end()) return HeaderOnly(kRefuseUnknownFunction);
  uint64_t acc = account.load();
  if (acc == 0) return HeaderOnly(kRefuseNotSignedIn);
  auto ticket = TicketOf(req);
  if (!ticket) return HeaderOnly(ticket.error());
  HandlerContext ctx{store, acc, now, opts_.dataDir, *ticket ? &**ticket : nullptr};
  return it->second(ctx, req.data());
}

std::string Dispatcher::Serve(Store& store, std::atomic<uint64_t>& account, const proto::Packet& req) const {
  proto::Packet res;
  res.set_id(req.id());
  res.set_data(Respond(store, account, req));
  if (res.ByteSizeLong() > kMaxResponsePacket) res.set_data(HeaderOnly(kRefuseTooLarge));
  auto frame = tovel::FramePacket(res);
  return frame ? std::move(*frame) : std::string();
}

}  // namespace vornsrv
