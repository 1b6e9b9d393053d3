// FtpClient's plain-text RemoteOps, for callers that do not make the sealing
// layer themselves: every call goes through the layer SetupKey made.
#include "tovelcli/ftpclient.h"
#include "tovelcli/request.h"
#include "tovelcli/seal/sealed_remote.h"

namespace tovelcli {

// The acquire load lets a thread that sees a pointer published with a release store also see the
// layer behind it fully built, without taking layerMu_.
RemoteOps* FtpClient::plain() { return plain_.load(std::memory_order_acquire); }

namespace {

// The layer, or the reason there is none.
template <class Op>
auto Through(RemoteOps* layer, std::mutex& mu, const std::optional<tovel::Error>& why, Op&& op) {
  using R = std::invoke_result_t<Op&, RemoteOps&>;
  // The pointer was loaded once, by the macro, so the test and the call use the same layer. No
  // lock is held while op runs, so slow calls do not block each other here.
  if (layer) return op(*layer);
  // Only the failure path locks. The reason arrives by reference so that it is read under the
  // mutex, not while the arguments are formed.
  std::lock_guard lock(mu);
  // R is whatever op returns, so one template serves every result type. With no reason recorded,
  // the caller gets kNoContentKey.
  return R(std::unexpected(why.value_or(tovel::Error{kNoContentKey})));
}

}  // namespace

// The call is resolved on l, not on this, which keeps a method from calling itself: Chmod(path,
// mode) becomes l.Chmod(path, mode). Capturing by reference is enough because Through runs the
// lambda before it returns.
#define VORN_PLAIN(call) return Through(plain(), layerMu_, layerErr_, [&](RemoteOps& l) { return l.call; })

// A missing layer gives an error here, not a success holding an empty optional.
Result<std::optional<proto::Statfs>> FtpClient::GetStatfs() { VORN_PLAIN(GetStatfs()); }
Result<int32_t> FtpClient::NewNode(const std::string& path, uint32_t mode) { VORN_PLAIN(NewNode(path, mode)); }
Result<int32_t> FtpClient::RemoveNode(const std::string& path, bool dir) { VORN_PLAIN(RemoveNode(path, dir)); }
Result<OpenReply> FtpClient::OpenNode(const std::string& path, bool dir) { VORN_PLAIN(OpenNode(path, dir)); }
Result<ReaddirReply> FtpClient::Readdir(const std::string& path, uint64_t inode) { VORN_PLAIN(Readdir(path, inode)); }
Result<StatReply> FtpClient::GetStat(const std::string& path, uint64_t inode) { VORN_PLAIN(GetStat(path, inode)); }
Result<int32_t> FtpClient::Rename(const std::string& oldpath, const std::string& newpath) {
  VORN_PLAIN(Rename(oldpath, newpath));
}
// The layer receives the caller's own vector, not a copy, so any change it makes to blocks is
// visible to the caller.
Result<void> FtpClient::Truncate(uint64_t inode, uint64_t offset, std::vector<FileBlock>& blocks, uint64_t numBlks,
                                 uint64_t size) {
  VORN_PLAIN(Truncate(inode, offset, blocks, numBlks, size));
}
Result<std::vector<FileBlock>> FtpClient::Read(uint64_t inode, uint64_t blkofst, uint64_t count) {
  VORN_PLAIN(Read(inode, blkofst, count));
}
Result<std::vector<FileBlock>> FtpClient::CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) {
  VORN_PLAIN(CachedRead(inode, blkofst, count));
}
Result<uint64_t> FtpClient::Write(uint64_t inode, std::vector<FileBlock>& blocks) { VORN_PLAIN(Write(inode, blocks)); }
// Void results fit the same path, since Through builds R only from an error.
Result<void> FtpClient::Flush(uint64_t inode) { VORN_PLAIN(Flush(inode)); }
Result<int32_t> FtpClient::Release(uint64_t inode, bool dir) { VORN_PLAIN(Release(inode, dir)); }
Result<int32_t> FtpClient::Setxattr(const std::string& path, const std::string& name, const std::string& value,
                                    int32_t flags) {
  VORN_PLAIN(Setxattr(path, name, value, flags));
}
Result<XattrReply> FtpClient::Getxattr(const std::string& path, const std::string& name) {
  VORN_PLAIN(Getxattr(path, name));
}
Result<int32_t> FtpClient::Removexattr(const std::string& path, const std::string& name) {
  VORN_PLAIN(Removexattr(path, name));
}
Result<ListxattrReply> FtpClient::Listxattr(const std::string& path) { VORN_PLAIN(Listxattr(path)); }
Result<int32_t> FtpClient::Chmod(const std::string& path, uint32_t mode) { VORN_PLAIN(Chmod(path, mode)); }
Result<int32_t> FtpClient::Utimens(const std::string& path, Instant atime, Instant mtime) {
  VORN_PLAIN(Utimens(path, atime, mtime));
}
Result<int32_t> FtpClient::Chflags(const std::string& path, uint32_t flags) { VORN_PLAIN(Chflags(path, flags)); }
Result<int32_t> FtpClient::Setcrtime(const std::string& path, Instant time) { VORN_PLAIN(Setcrtime(path, time)); }
Result<int32_t> FtpClient::Setchgtime(const std::string& path, Instant time) { VORN_PLAIN(Setchgtime(path, time)); }

#undef VORN_PLAIN

}  // namespace tovelcli
