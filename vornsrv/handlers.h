// One function per request type: checks the request's fields, calls the
// store and fills the response. Each answers the result code for the header.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tovellib/proto/packet.pb.h"
#include "tovellib/time_convert.h"
#include "vornsrv/push_chains.h"
#include "vornsrv/store.h"

namespace vornsrv {

constexpr uint64_t kMaxBlockIndex = uint64_t{1} << 40;       // 4 PiB files
// The largest response message whose Packet still fits in the client's 5 MiB
// frame buffer, however large the request id.
constexpr size_t kMaxResponsePacket = 5 * 1024 * 1024 - 4;
// The entries of one Readdir answer: their bytes leave room in the frame for
// the directory's own attributes, the header, the cursor and the Packet.
constexpr size_t kMaxListingBytes = kMaxResponsePacket - 1024;
constexpr size_t kMaxPageEntries = 10'000;  // a page is answered quickly however short the names

// The protocol extensions this server speaks, announced in SigninRes.
constexpr const char* kReaddirPagesExtension = "readdir-pages";
// Stat.xattrs counts the node's extended attributes in every answer.
constexpr const char* kXattrCountsExtension = "xattr-counts";
// Data-changing requests that carry a client session are applied once, and
// a resend is answered as the first time (exactly_once.h).
constexpr const char* kExactlyOnceExtension = "exactly-once";
// A Write marked after_previous is applied only if the connection's previous
// Write of the file was (push_chains.h).
constexpr const char* kOrderedPushesExtension = "ordered-pushes";

using WallClock = std::function<Time()>;

// The header code of a store call's result: kOk, or the store's refusal.
template <class T>
Code ResultCode(const Out<T>& r) {
  return r ? kOk : r.error();
}

// What a handler may use besides its request.
struct HandlerContext {
  Store& store;
  uint64_t account;   // the signed-in account
  Time now;
  const std::string& dataDir;  // for the free space of an account without quota
  const ReplyKey* ticket = nullptr;  // the request's exactly-once ticket, if it carries one
  PushChains* pushes = nullptr;      // the connection's, for Write
};

Code HandleGetStatfs(HandlerContext& c, const proto::GetStatfs& req, proto::GetStatfsRes& res);
Code HandleNewNode(HandlerContext& c, const proto::NewNode& req, proto::NewNodeRes& res);
Code HandleRemoveNode(HandlerContext& c, const proto::RemoveNode& req, proto::RemoveNodeRes& res);
Code HandleOpenNode(HandlerContext& c, const proto::OpenNode& req, proto::OpenNodeRes& res);
Code HandleReaddir(HandlerContext& c, const proto::Readdir& req, proto::ReaddirRes& res);
Code HandleGetStat(HandlerContext& c, const proto::GetStat& req, proto::GetStatRes& res);
Code HandleRename(HandlerContext& c, const proto::Rename& req, proto::RenameRes& res);
Code HandleSetxattr(HandlerContext& c, const proto::Setxattr& req, proto::SetxattrRes& res);
Code HandleGetxattr(HandlerContext& c, const proto::Getxattr& req, proto::GetxattrRes& res);
Code HandleRemovexattr(HandlerContext& c, const proto::Removexattr& req, proto::RemovexattrRes& res);
Code HandleListxattr(HandlerContext& c, const proto::Listxattr& req, proto::ListxattrRes& res);
Code HandleChmod(HandlerContext& c, const proto::Chmod& req, proto::ChmodRes& res);
Code HandleUtimens(HandlerContext& c, const proto::Utimens& req, proto::UtimensRes& res);
Code HandleChflags(HandlerContext& c, const proto::Chflags& req, proto::ChflagsRes& res);
Code HandleSetcrtime(HandlerContext& c, const proto::Setcrtime& req, proto::SetcrtimeRes& res);
Code HandleSetchgtime(HandlerContext& c, const proto::Setchgtime& req, proto::SetchgtimeRes& res);

Code HandleWrite(HandlerContext& c, const proto::Write& req, proto::WriteRes& res);
Code HandleRead(HandlerContext& c, const proto::Read& req, proto::ReadRes& res);
Code HandleCachedRead(HandlerContext& c, const proto::CachedRead& req, proto::CachedReadRes& res);
Code HandleTruncate(HandlerContext& c, const proto::Truncate& req, proto::TruncateRes& res);
Code HandleFlush(HandlerContext& c, const proto::Flush& req, proto::FlushRes& res);
Code HandleRelease(HandlerContext& c, const proto::Release& req, proto::ReleaseRes& res);

// The answer of a change rebuilt from its recorded outcome (exactly_once.h):
// the header code, and for NewNode the node (with its present attributes,
// when it still exists), for an attribute change of path the path's present
// attributes (when it still resolves), for Write the count. Other answers are
// the code alone.
Code ReplayNewNode(HandlerContext& c, const Reply& r, proto::NewNodeRes& res);
Code ReplayAttrChange(HandlerContext& c, std::string_view path, const Reply& r, proto::Stat* stat);
Code ReplayWrite(HandlerContext& c, const Reply& r, proto::WriteRes& res);

}  // namespace vornsrv
