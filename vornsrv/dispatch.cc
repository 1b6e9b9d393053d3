#include "vornsrv/dispatch.h"

#include <unordered_map>

#include "tovellib/codec.h"
#include "tovellib/request_kinds.h"
#include "tovellib/time_convert.h"
#include "vornsrv/auth.h"
#include "vornsrv/exactly_once.h"

namespace vornsrv {
namespace {

// One request as the dispatcher serves it.
struct Call {
  Store& store;
  std::atomic<uint64_t>& account;  // the connection's signed-in account, 0 for none
  const proto::Packet& req;
  Time now;
  const std::string& dataDir;
  bool appliedOnce;     // a ticket it carries applies it once
  PushChains* pushes;   // the connection's (null: none kept)
};

using Handler = std::string (*)(const Call&);

// A response holding only a header: every response has it as field 1.
std::string HeaderOnly(Code code) {
  proto::Pong res;
  res.mutable_h()->set_code(code);
  return res.SerializeAsString();
}

// A recorded outcome as the answer: NewNode and Write carry a value,
// attribute changes the node's present attributes, the others their code
// alone.
Code Replay(HandlerContext& c, const Reply& r, proto::NewNodeRes& res) { return ReplayNewNode(c, r, res); }
Code Replay(HandlerContext& c, const Reply& r, proto::WriteRes& res) { return ReplayWrite(c, r, res); }
template <class Res>
Code Replay(HandlerContext&, const Reply& r, Res&) {
  return r.code;
}
// Attribute changes answer the path's present attributes with their code.
Code Replay(HandlerContext& c, const proto::Chmod& q, const Reply& r, proto::ChmodRes& res) {
  return ReplayAttrChange(c, q.path(), r, res.mutable_stat());
}
Code Replay(HandlerContext& c, const proto::Utimens& q, const Reply& r, proto::UtimensRes& res) {
  return ReplayAttrChange(c, q.path(), r, res.mutable_stat());
}
Code Replay(HandlerContext& c, const proto::Chflags& q, const Reply& r, proto::ChflagsRes& res) {
  return ReplayAttrChange(c, q.path(), r, res.mutable_stat());
}
Code Replay(HandlerContext& c, const proto::Setcrtime& q, const Reply& r, proto::SetcrtimeRes& res) {
  return ReplayAttrChange(c, q.path(), r, res.mutable_stat());
}
Code Replay(HandlerContext& c, const proto::Setchgtime& q, const Reply& r, proto::SetchgtimeRes& res) {
  return ReplayAttrChange(c, q.path(), r, res.mutable_stat());
}
template <class Req, class Res>
Code Replay(HandlerContext& c, const Req&, const Reply& r, Res& res) {
  return Replay(c, r, res);
}

template <class Req, class Res, Code (*Fn)(HandlerContext&, const Req&, Res&)>
std::string Run(HandlerContext& c, bool appliedOnce, const std::string& data) {
  Req req;
  Res res;
  Code code;
  if (!req.ParseFromString(data)) {
    code = refusal::kBadRequest;
  } else if (appliedOnce && c.ticket) {
    code = ServeOnce(
        c.store, c.account, *c.ticket, c.now, [&] { return Fn(c, req, res); },
        [&](const Reply& r) {
          res.Clear();
          return Replay(c, req, r, res);
        });
  } else {
    code = Fn(c, req, res);
  }
  if (code != kOk) res.Clear();
  res.mutable_h()->set_code(code);
  return res.SerializeAsString();
}

// A request of a signed-in connection, with the ticket it may carry.
template <class Req, class Res, Code (*Fn)(HandlerContext&, const Req&, Res&)>
std::string SignedIn(const Call& call) {
  uint64_t acc = call.account.load();
  if (acc == 0) return HeaderOnly(refusal::kNotSignedIn);
  auto ticket = TicketOf(call.req);
  if (!ticket) return HeaderOnly(ticket.error());
  HandlerContext ctx{call.store, acc, call.now, call.dataDir, *ticket ? &**ticket : nullptr, call.pushes};
  return Run<Req, Res, Fn>(ctx, call.appliedOnce, call.req.data());
}

std::string ServePing(const Call& call) {
  proto::Ping ping;
  proto::Pong pong;
  pong.mutable_h()->set_code(ping.ParseFromString(call.req.data()) ? kOk : refusal::kBadRequest);
  tovel::SetTimestamp(pong.mutable_time(), call.now);
  return pong.SerializeAsString();
}

std::string ServeSignupRequest(const Call& call) {
  proto::SignupRes res;
  Code code = ServeSignup(call.store, call.req.data(), call.now.sec, res);
  if (code != kOk) res.Clear();
  res.mutable_h()->set_code(code);
  return res.SerializeAsString();
}

std::string ServeSigninRequest(const Call& call) {
  proto::SigninRes res;
  uint64_t acc = 0;
  Code code = call.account.load() != 0 ? refusal::kAlreadySignedIn
                                       : ServeSignin(call.store, call.req.data(), call.now.sec, acc, res);
  if (code == kOk) {
    call.account.store(acc);
    // Sign-ins sweep the sessions nobody has used for a day, a few at a
    // time; a failure leaves them for the next one.
    (void)call.store.ExpireReplySessions(call.now.sec - kReplySessionIdle);
  } else {
    res.Clear();
  }
  res.mutable_h()->set_code(code);
  return res.SerializeAsString();
}

std::string ServeEndSession(const Call& call) {
  uint64_t acc = call.account.load();
  if (acc == 0) return HeaderOnly(refusal::kNotSignedIn);
  auto ticket = TicketOf(call.req);
  if (!ticket || !*ticket) return HeaderOnly(refusal::kBadRequest);
  return HeaderOnly(ResultCode(call.store.EndReplySession(acc, (*ticket)->session)));
}

// How the server treats a request besides what it does to the data
// (tovellib/request_kinds.h).
enum Treatment : unsigned {
  kPlain = 0,
  // May change the connection's sign-in state: served before the next
  // request is read.
  kAccount = 1,
  // Reads only a little: the connection's own thread may serve it at once
  // instead of handing it to the worker pool.
  kQuickRead = 2,
};

// A request as this server serves it; what it does to the data comes from
// the shared table.
struct Route {
  Handler handler = nullptr;
  unsigned treatment = kPlain;
  tovel::DataEffect effect = tovel::DataEffect::kNone;
};

// Every request this server serves, by funcHash.
const std::unordered_map<uint64_t, Route>& Routes() {
  using namespace proto;
  struct Row {
    const char* name;
    Handler handler;
    unsigned treatment;
  };
  static const std::unordered_map<uint64_t, Route> table = [] {
#define VORN_SIGNED_IN(name, treatment) {#name, &SignedIn<name, name##Res, &Handle##name>, treatment}
    const Row rows[] = {
        {"Ping", &ServePing, kQuickRead},
        {"Signup", &ServeSignupRequest, kAccount},
        {"Signin", &ServeSigninRequest, kAccount},
        // Not ordered with the connection's changes: a client ends its
        // session as its last request, and the end of its connection right
        // behind must not drop it as it drops changes not yet started.
        {"EndSession", &ServeEndSession, kPlain},
        VORN_SIGNED_IN(GetStatfs, kPlain),
        VORN_SIGNED_IN(NewNode, kPlain),
        VORN_SIGNED_IN(RemoveNode, kPlain),
        VORN_SIGNED_IN(OpenNode, kQuickRead),
        VORN_SIGNED_IN(Readdir, kPlain),
        VORN_SIGNED_IN(GetStat, kQuickRead),
        VORN_SIGNED_IN(Rename, kPlain),
        VORN_SIGNED_IN(Truncate, kPlain),
        VORN_SIGNED_IN(Read, kPlain),
        VORN_SIGNED_IN(CachedRead, kPlain),
        VORN_SIGNED_IN(Write, kPlain),
        VORN_SIGNED_IN(Flush, kPlain),
        VORN_SIGNED_IN(Release, kQuickRead),
        VORN_SIGNED_IN(Setxattr, kPlain),
        VORN_SIGNED_IN(Getxattr, kQuickRead),
        VORN_SIGNED_IN(Removexattr, kPlain),
        VORN_SIGNED_IN(Listxattr, kQuickRead),
        VORN_SIGNED_IN(Chmod, kPlain),
        VORN_SIGNED_IN(Utimens, kPlain),
        VORN_SIGNED_IN(Chflags, kPlain),
        VORN_SIGNED_IN(Setcrtime, kPlain),
        VORN_SIGNED_IN(Setchgtime, kPlain),
    };
#undef VORN_SIGNED_IN
    std::unordered_map<uint64_t, Route> routes;
    for (const Row& r : rows) {
      uint64_t fh = tovel::FuncHashOfName(r.name);
      routes.emplace(fh, Route{r.handler, r.treatment, tovel::DataEffectOf(fh)});
    }
    return routes;
  }();
  return table;
}

const Route* RouteOf(uint64_t funcHash) {
  auto it = Routes().find(funcHash);
  return it == Routes().end() ? nullptr : &it->second;
}

}  // namespace

Dispatcher::Dispatcher(DispatchOptions opts) : opts_(std::move(opts)) {}

std::optional<proto::Packet> Dispatcher::Decode(std::span<const uint8_t> payload) {
  proto::Packet p;
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return std::nullopt;
  return p;
}

bool Dispatcher::IsAccountRequest(uint64_t funcHash) {
  const Route* r = RouteOf(funcHash);
  return r && (r->treatment & kAccount);
}

bool Dispatcher::IsQuickRead(uint64_t funcHash) {
  const Route* r = RouteOf(funcHash);
  return r && (r->treatment & kQuickRead);
}

bool Dispatcher::IsDataChanging(uint64_t funcHash) {
  const Route* r = RouteOf(funcHash);
  return r && r->effect != tovel::DataEffect::kNone;
}

std::string Dispatcher::Respond(Store& store, std::atomic<uint64_t>& account, const proto::Packet& req,
                                PushChains* pushes) const {
  Time now = opts_.clock();
  const Route* route = RouteOf(req.funchash());
  if (!route) return HeaderOnly(refusal::kUnknownFunction);
  Call call{store, account, req, now, opts_.dataDir, route->effect == tovel::DataEffect::kChangesOnce, pushes};
  return route->handler(call);
}

std::string Dispatcher::Serve(Store& store, std::atomic<uint64_t>& account, const proto::Packet& req,
                              PushChains* pushes) const {
  proto::Packet res;
  res.set_id(req.id());
  res.set_data(Respond(store, account, req, pushes));
  if (res.ByteSizeLong() > kMaxResponsePacket) res.set_data(HeaderOnly(refusal::kTooLarge));
  auto frame = tovel::FramePacket(res);
  return frame ? std::move(*frame) : std::string();
}

}  // namespace vornsrv
