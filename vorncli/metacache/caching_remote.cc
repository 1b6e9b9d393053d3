/*
 * Answers metadata calls from a cache where it can and forwards the rest to the inner remote,
 * recording what comes back. A call first pins the current cache with hold(), so a Reset in the
 * middle does not pull it away. With the cache enabled, a lookup tries the cache before the
 * server, and a token from Begin() is taken before the request and handed over with the answer.
 * Calls that change something update the cache on success and drop what it knew when the outcome
 * is unclear. Content changes go by inode, most others by path.
 */
#include "vorncli/metacache/caching_remote.h"

#include "tovellib/utils.h"

namespace vorncli::metacache {

using tovel::Result;

namespace {

// The file type bits of a mode, in octal: 0100644 masked with 0170000 leaves 0100000, a regular
// file, whatever its permissions.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeDir = 0040000;
constexpr uint32_t kTypeFile = 0100000;
constexpr int32_t kExists = tovel::result::kEEXIST;

// Whether a component of path is longer than a name may be. Such a path is
// answered "name too long" here, as the server answers it, whatever the
// cache knows of the directory (a listing would otherwise call it absent).
bool nameTooLong(std::string_view path) {
  // Measures the stretches between slashes: "/ab/c" gives 0, 2 and 1. Leading or doubled slashes
  // count as empty names and pass, as does a name of exactly kMaxNameBytes. An empty path has no
  // component.
  size_t begin = 0;
  while (begin < path.size()) {
    size_t slash = path.find('/', begin);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash - begin > kMaxNameBytes) return true;
    begin = slash + 1;
  }
  return false;
}

}  // namespace

CachingRemote::CachingRemote(tovelcli::RemoteOps& inner, CacheOptions options, CacheLimits limits)
    : RemoteForward(inner), limits_(limits), current_(std::make_shared<MetaCache>(std::move(options), limits)) {}

// Starts over with an empty cache under the limits given at construction. Calls already running
// keep the old one and record their late answers there, so none of them leaks into the new cache.
// The new cache is built before the lock is taken, and the old one is released after the lock,
// since fresh is declared first and so destroyed last.
void CachingRemote::Reset(CacheOptions options) {
  auto fresh = std::make_shared<MetaCache>(std::move(options), limits_);
  std::lock_guard lock(mu_);
  current_.swap(fresh);
  // The old cache goes with the last call that holds it (fresh holds it now).
}

// The lock covers only the copy of the pointer, not the request that follows, so a slow server
// does not block Reset or other calls.
std::shared_ptr<MetaCache> CachingRemote::hold() const {
  std::lock_guard lock(mu_);
  return current_;
}

Result<tovelcli::StatReply> CachingRemote::NewNode(const std::string& path, uint32_t mode) {
  auto held = hold();
  MetaCache& cache_ = *held;
  if (nameTooLong(path)) return tovelcli::StatReply{kNameTooLong, std::nullopt};

  if (!cache_.Enabled()) return inner_.NewNode(path, mode);
  // Read before the request, because the meaning of a later "exists" depends on it. With /a cached
  // as present, a mkdir of /a that answers "exists" keeps the entry; with /a unknown or cached as
  // absent, the entry is dropped.
  auto before = cache_.Attr(path);
  auto call = cache_.Begin();
  auto r = inner_.NewNode(path, mode);
  if (r && r->code == 0) {
    cache_.Created(call, path, mode, r->stat);
  } else if (!(r && r->code == kExists && before && before->exists)) {
    // A failure may or may not have made the node; "exists" where the cache
    // knew it did changed nothing (mkdir -p over an existing tree).
    cache_.Forget(path);
  }
  return r;
}

Result<int32_t> CachingRemote::RemoveNode(const std::string& path, bool dir) {
  auto held = hold();
  MetaCache& cache_ = *held;
  if (nameTooLong(path)) return kNameTooLong;

  if (!cache_.Enabled()) return inner_.RemoveNode(path, dir);
  auto call = cache_.Begin();
  auto r = inner_.RemoveNode(path, dir);
  // A failed removal forgets the path too: the request may have taken effect although its answer
  // was lost.
  if (r && *r == 0)
    cache_.Removed(call, path);
  else
    cache_.Forget(path);
  return r;
}

// The server's OpenNode only looks the path up: a fresh entry of the right
// type answers it, one of the wrong type answers what the server would.
Result<tovelcli::OpenReply> CachingRemote::OpenNode(const std::string& path, bool dir) {
  auto held = hold();
  MetaCache& cache_ = *held;
  if (nameTooLong(path)) return tovelcli::OpenReply{kNameTooLong, 0};

  if (!cache_.Enabled()) return inner_.OpenNode(path, dir);
  if (auto k = cache_.Attr(path)) {
    if (!k->exists) return tovelcli::OpenReply{kNoEntry, 0};
    // A directory opened as a file gives kIsDir, a file opened as a directory kNotDir. Any other
    // type, such as a symbolic link (0120000), falls through to the server.
    const uint32_t type = k->stat.mode() & kTypeMask;
    if (type == kTypeDir) return dir ? tovelcli::OpenReply{0, k->stat.inode()} : tovelcli::OpenReply{kIsDir, 0};
    if (type == kTypeFile) return dir ? tovelcli::OpenReply{kNotDir, 0} : tovelcli::OpenReply{0, k->stat.inode()};
  }
  auto call = cache_.Begin();
  auto r = inner_.OpenNode(path, dir);
  // Refusals are passed on as well as successes; only a call that got no reply at all teaches the
  // cache nothing.
  if (r) cache_.Opened(call, path, dir, *r);
  return r;
}

// Only the inode travels, so a listing is replayed for the same path and
// inode it was made for.
Result<tovelcli::ReaddirReply> CachingRemote::Readdir(const std::string& path, uint64_t inode) {
  auto held = hold();
  MetaCache& cache_ = *held;
  // Without a valid inode there is nothing to tie a listing to, so the call bypasses the cache.
  if (!cache_.Enabled() || !tovel::ValidateInode(inode)) return inner_.Readdir(path, inode);
  if (auto listing = cache_.Listing(path, inode)) return *std::move(listing);
  auto call = cache_.Begin();
  auto r = inner_.Readdir(path, inode);
  if (r && r->code == 0)
    cache_.Listed(call, path, inode, *r);
  else if (r && (r->code == kNoEntry || r->code == kNotDir))
    cache_.Forget(path);  // the directory the path led to is gone
  return r;
}

// With a handle the server answers for the inode, whatever the path; the
// cache answers when the path's entry holds that inode.
Result<tovelcli::StatReply> CachingRemote::GetStat(const std::string& path, uint64_t inode) {
  auto held = hold();
  MetaCache& cache_ = *held;
  if (nameTooLong(path)) return tovelcli::StatReply{kNameTooLong, std::nullopt};

  if (!cache_.Enabled()) return inner_.GetStat(path, inode);
  // Decides both what may answer and where the reply is kept. If the path's entry holds inode 9
  // and the handle is for 7, the server is asked. An entry cached as absent answers only a call
  // without a handle, since an open file can outlive its name.
  const bool byInode = tovel::ValidateInode(inode);
  if (auto k = cache_.Attr(path)) {
    if (k->exists && (!byInode || k->stat.inode() == inode)) return tovelcli::StatReply{0, std::move(k->stat)};
    if (!k->exists && !byInode) return tovelcli::StatReply{kNoEntry, std::nullopt};
  }
  auto call = cache_.Begin();
  auto r = inner_.GetStat(path, inode);
  if (!r) return r;
  if (r->code == 0 && r->stat) {
    // A reply by handle is filed under the inode, because the path may lead to another node by
    // now.
    if (byInode)
      cache_.InodeStat(call, *r->stat);
    else
      cache_.Stat(call, path, *r->stat);
  } else if (r->code == kNoEntry) {
    if (byInode)
      cache_.InodeMissing(inode);
    else
      cache_.Missing(call, path);
  } else if (!byInode) {
    // Reached by any other code, and by a success that carries no stat. With a handle, such a
    // reply says nothing about the path, so the entry stays.
    cache_.Contradicted(path);
  }
  return r;
}

Result<int32_t> CachingRemote::Rename(const std::string& oldpath, const std::string& newpath) {
  auto held = hold();
  MetaCache& cache_ = *held;
  if (nameTooLong(oldpath) || nameTooLong(newpath)) return kNameTooLong;

  if (!cache_.Enabled()) return inner_.Rename(oldpath, newpath);
  auto call = cache_.Begin();
  auto r = inner_.Rename(oldpath, newpath);
  if (r && *r == 0) {
    cache_.Renamed(call, oldpath, newpath);
  } else {
    // After a failure either name may or may not have changed, so both are forgotten.
    cache_.Forget(oldpath);
    cache_.Forget(newpath);
  }
  return r;
}

Result<void> CachingRemote::Truncate(uint64_t inode, uint64_t offset, const std::vector<FileBlock>& blocks,
                                     uint64_t numBlks, uint64_t size) {
  auto held = hold();
  MetaCache& cache_ = *held;
  auto r = inner_.Truncate(inode, offset, blocks, numBlks, size);
  // Runs whether or not the call succeeded, as a failed one may have been carried out. It comes
  // after the request because a stat cached while the request ran may show the old size.
  cache_.ContentChanged(inode);
  return r;
}

Result<uint64_t> CachingRemote::Write(uint64_t inode, const std::vector<FileBlock>& blocks) {
  auto held = hold();
  MetaCache& cache_ = *held;
  auto r = inner_.Write(inode, blocks);
  cache_.ContentChanged(inode);
  return r;
}

Result<void> CachingRemote::Flush(uint64_t inode) {
  auto held = hold();
  MetaCache& cache_ = *held;
  auto r = inner_.Flush(inode);
  cache_.ContentChanged(inode);
  return r;
}

Result<int32_t> CachingRemote::Setxattr(const std::string& path, const std::string& name, const std::string& value,
                                        int32_t flags) {
  auto held = hold();
  MetaCache& cache_ = *held;
  if (nameTooLong(path)) return kNameTooLong;

  if (!cache_.Enabled()) return inner_.Setxattr(path, name, value, flags);
  auto call = cache_.Begin();
  auto r = inner_.Setxattr(path, name, value, flags);
  // Only a confirmed set stores the value. Otherwise the path's attributes are dropped and must be
  // fetched again.
  if (r && *r == 0)
    cache_.XattrSet(call, path, name, value);
  else
    cache_.ForgetXattrs(path);
  return r;
}

Result<tovelcli::XattrReply> CachingRemote::Getxattr(const std::string& path, const std::string& name) {
  auto held = hold();
  MetaCache& cache_ = *held;
  if (nameTooLong(path)) return tovelcli::XattrReply{kNameTooLong, {}};

  if (!cache_.Enabled()) return inner_.Getxattr(path, name);
  if (auto known = cache_.Xattr(path, name)) return *std::move(known);
  auto call = cache_.Begin();
  auto r = inner_.Getxattr(path, name);
  if (!r) return r;
  // A missing attribute is remembered too, so repeated questions for it need no request. A missing
  // path is recorded for the path itself. Other codes change nothing, because reading altered
  // nothing on the server.
  if (r->code == 0)
    cache_.XattrValue(call, path, name, r->value);
  else if (r->code == kNoAttribute)
    cache_.XattrMissing(call, path, name);
  else if (r->code == kNoEntry)
    cache_.Missing(call, path);
  return r;
}

Result<int32_t> CachingRemote::Removexattr(const std::string& path, const std::string& name) {
  auto held = hold();
  MetaCache& cache_ = *held;
  if (nameTooLong(path)) return kNameTooLong;

  if (!cache_.Enabled()) return inner_.Removexattr(path, name);
  auto call = cache_.Begin();
  auto r = inner_.Removexattr(path, name);
  if (r && *r == 0)
    cache_.XattrRemoved(call, path, name);
  else
    cache_.ForgetXattrs(path);
  return r;
}

Result<tovelcli::ListxattrReply> CachingRemote::Listxattr(const std::string& path) {
  auto held = hold();
  MetaCache& cache_ = *held;
  if (nameTooLong(path)) return tovelcli::ListxattrReply{kNameTooLong, {}};

  if (!cache_.Enabled()) return inner_.Listxattr(path);
  if (auto known = cache_.XattrNames(path)) return *std::move(known);
  auto call = cache_.Begin();
  auto r = inner_.Listxattr(path);
  if (!r) return r;
  if (r->code == 0)
    cache_.XattrList(call, path, r->names);
  else if (r->code == kNoEntry)
    cache_.Missing(call, path);
  return r;
}

// The common course of the calls below that change a node's attributes. send makes the actual
// request; it runs at most once, and not at all when a name is too long.
template <class F>
Result<tovelcli::StatReply> CachingRemote::attrChange(const std::string& path, F&& send) {
  auto held = hold();
  MetaCache& cache_ = *held;
  if (nameTooLong(path)) return tovelcli::StatReply{kNameTooLong, std::nullopt};

  if (!cache_.Enabled()) return send();
  auto call = cache_.Begin();
  auto r = send();
  // The new stat replaces the cached one only when the server sent it. A success without a stat is
  // treated like a failure: the old attributes no longer count.
  if (r && r->code == 0 && r->stat)
    cache_.AttrsAnswered(call, path, *r->stat);
  else
    cache_.AttrChanged(path);
  return r;
}

// The lambda may capture by reference because attrChange runs it before returning.
Result<tovelcli::StatReply> CachingRemote::Chmod(const std::string& path, uint32_t mode) {
  return attrChange(path, [&] { return inner_.Chmod(path, mode); });
}

Result<tovelcli::StatReply> CachingRemote::Utimens(const std::string& path, Instant atime, Instant mtime) {
  return attrChange(path, [&] { return inner_.Utimens(path, atime, mtime); });
}

Result<tovelcli::StatReply> CachingRemote::Chflags(const std::string& path, uint32_t flags) {
  return attrChange(path, [&] { return inner_.Chflags(path, flags); });
}

Result<tovelcli::StatReply> CachingRemote::Setcrtime(const std::string& path, Instant time) {
  return attrChange(path, [&] { return inner_.Setcrtime(path, time); });
}

Result<tovelcli::StatReply> CachingRemote::Setchgtime(const std::string& path, Instant time) {
  return attrChange(path, [&] { return inner_.Setchgtime(path, time); });
}

}  // namespace vorncli::metacache
