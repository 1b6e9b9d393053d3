// MetaCache: this client's own changes, and changes that may have happened.
#include "vorncli/metacache/meta_cache.h"

#include "vorncli/metacache/meta_cache_detail.h"
#include "vorncli/metacache/paths.h"

namespace vorncli::metacache {

void MetaCache::Created(const Call& call, const std::string& path, uint32_t mode,
                        const std::optional<proto::Stat>& stat) {
  // nodeChanged has to run before anything is stored: it clears what was cached for an earlier
  // node at this path, and the entries put afterwards would be lost if it came later.
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  // A spelling such as /a/ names the same node as /a on the server but is not a key here, so no
  // single entry can be corrected for it.
  if (!paths::Canonical(path) || path == "/") return everything();
  if (!nodeChanged(call, path, false, t)) return;
  nameAdded(paths::Parent(path), paths::Name(path), t);
  const TimePoint until = expiry(call);
  if (stat) putAttr(path, *stat, until);
  xattrNames_.Put(path, {}, until);  // a new node has no extended attributes
  // The mode the server answered decides over the one asked for. 0040755 masked with 0170000 gives
  // 0040000, a directory, while 0100644 gives 0100000 and stores no listing.
  if (stat ? detail::IsDir(stat->mode()) : detail::IsDir(mode)) {
    DirListing empty;  // a directory just made here lists nothing
    // Without the stat, inode stays 0 and there is no reply to replay; only the empty set of names
    // is stored.
    if (stat) {
      empty.inode = stat->inode();
      empty.reply = tovelcli::ReaddirReply{0, *stat, {}};
    }
    listings_.Put(path, std::move(empty), until);
  }
}

void MetaCache::Removed(const Call& call, const std::string& path) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (!paths::Canonical(path) || path == "/") return everything();
  if (!nodeChanged(call, path, true, t)) return;
  // The absence itself is stored, counted from the start of the call: begun at second 10 with a
  // ttl of 5 s, it is usable until second 15.
  putAttr(path, std::nullopt, expiry(call));
  nameRemoved(paths::Parent(path), paths::Name(path), t);
}

void MetaCache::Renamed(const Call& call, const std::string& from, const std::string& to) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (!paths::Canonical(from) || !paths::Canonical(to) || from == "/" || to == "/") return everything();
  // Must come before the Within test, which is true for equal paths and would cost the whole
  // cache.
  if (from == to) return;  // the server changes nothing
  if (paths::Within(to, from) || paths::Within(from, to)) return everything();  // the server refuses these
  // Read before the log records this rename, which would otherwise look like a change that crossed
  // its own call.
  const bool sole = !log_.Stale(call.mark_, from) && !log_.Stale(call.mark_, to);
  const std::string fromParent(paths::Parent(from)), toParent(paths::Parent(to));
  log_.Subtree(from);
  log_.Subtree(to);
  log_.Path(fromParent);
  log_.Path(toParent);
  dropSubtree(to, t);  // a node the move replaced
  dropStat(fromParent, t);
  dropStat(toParent, t);
  // With a crossing change, the order in which the server applied the two is unknown, so neither
  // the moved entries nor the parents' listings can be carried over.
  if (!sole) {
    dropSubtree(from, t);
    listings_.Erase(fromParent);
    listings_.Erase(toParent);
    return;
  }
  keepXattrsKnown(from, t);
  // The move comes before the absence is stored for from, or that absence would be among the
  // entries carried to the new path.
  moveSubtree(from, to, t);
  putAttr(from, std::nullopt, expiry(call));
  nameRemoved(fromParent, paths::Name(from), t);
  nameAdded(toParent, paths::Name(to), t);
}

void MetaCache::ContentChanged(uint64_t inode) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  // Logged even when no path is known for the inode, since an answer about it may still be on its
  // way.
  log_.Inode(inode);
  auto it = paths_.find(inode);
  if (it == paths_.end()) return;
  // Iterates over a copy because dropping a path's attributes can edit the list that paths_ holds
  // for this inode.
  for (const std::string& path : std::vector<std::string>(it->second)) {
    log_.Path(path);
    keepXattrsKnown(path, t);
    dropStat(path, t);
  }
}

void MetaCache::AttrChanged(const std::string& path) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (!paths::Canonical(path)) return everything();
  log_.Path(path);
  // The order matters: keepXattrsKnown runs while the path's attributes are still cached, and
  // dropStat then removes them.
  keepXattrsKnown(path, t);
  dropStat(path, t);
}

void MetaCache::AttrsAnswered(const Call& call, const std::string& path, const proto::Stat& stat) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (!paths::Canonical(path)) return everything();
  // The inode is checked as well as the path, since a write, or a change through another path of
  // the same node, could have made this stat old.
  const bool sole = !log_.Stale(call.mark_, path) && !log_.StaleInode(call.mark_, stat.inode());
  log_.Path(path);
  keepXattrsKnown(path, t);
  if (!sole) return dropStat(path, t);
  const TimePoint until = expiry(call);
  learnStat(path, stat, until, t);
  // Other paths holding the inode take the same attributes, except those changed since the call
  // began. path itself is skipped: it was logged just above and has its stat already.
  if (auto it = paths_.find(stat.inode()); it != paths_.end())
    for (const std::string& other : std::vector<std::string>(it->second))
      if (other != path && !log_.Stale(call.mark_, other)) learnStat(other, stat, until, t);
}

void MetaCache::XattrSet(const Call& call, const std::string& path, const std::string& name,
                         const std::string& value) {
  xattrChanged(call, path, name, value);
}

void MetaCache::XattrRemoved(const Call& call, const std::string& path, const std::string& name) {
  xattrChanged(call, path, name, std::nullopt);
}

// The node at path was made (or, subtree, removed with all below it) by this
// client: records the change, and drops what it made stale below the path
// and the parent's attributes. False when another change of the path crossed
// the call: the parent's listing then goes too, and nothing is learnt.
bool MetaCache::nodeChanged(const Call& call, const std::string& path, bool subtree, TimePoint t) {
  // Taken before the change is logged, so that only other changes count as crossing.
  const bool sole = !log_.Stale(call.mark_, path);  // nothing else changed this path meanwhile
  const std::string parent(paths::Parent(path));
  if (subtree) {
    log_.Subtree(path);
  } else {
    log_.Path(path);
  }
  log_.Path(parent);
  dropSubtree(path, t);
  dropStat(parent, t);
  // When sole, the listing stays and the caller corrects it through nameAdded or nameRemoved.
  if (!sole) listings_.Erase(parent);
  return sole;
}

// An extended attribute of path was set to value (none: removed) by this client.
void MetaCache::xattrChanged(const Call& call, const std::string& path, const std::string& name,
                             std::optional<std::string> value) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (!paths::Canonical(path)) return everything();
  const bool sole = !log_.Stale(call.mark_, path);
  log_.Path(path);
  dropStat(path, t);  // its change time and attribute count moved
  // Points at the stored list, which is edited in place further down.
  auto* names = xattrNames_.Find(path, t);
  if (!sole) {
    xattrs_.Erase(XattrKey{path, name});
    if (names) xattrNames_.Erase(path);
    return;
  }
  const bool set = value.has_value();
  xattrs_.Put(XattrKey{path, name}, std::move(value), expiry(call));
  // One name does not make a complete list, so none is started here.
  if (!names) return;
  if (set) {
    detail::InsertSorted(*names, name);
  } else {
    detail::EraseName(*names, name);
  }
  // The edit changed the size of the list behind the map's back, and the memory bound counts those
  // bytes.
  xattrNames_.Reweigh(path);
}

void MetaCache::Forget(const std::string& path) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (!paths::Canonical(path)) return everything();
  // Logged as a change although the outcome is unknown: an answer already on its way may describe
  // the state before it and must not be stored.
  log_.Subtree(path);
  dropSubtree(path, t);
  // The root has no parent whose listing could name it.
  if (path == "/") return;
  const std::string parent(paths::Parent(path));
  log_.Path(parent);
  dropStat(parent, t);
  listings_.Erase(parent);
}

void MetaCache::ForgetXattrs(const std::string& path) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (!paths::Canonical(path)) return everything();
  log_.Path(path);
  dropStat(path, t);
  using Step = ExpiringMap<XattrKey, std::optional<std::string>>::Step;
  // Relies on keys being visited in order, path first: the scan starts at this path's names and
  // stops at the first key of another path, so /ab keeps its values when /a is forgotten.
  xattrs_.Scan(XattrKey{path, std::string()}, t, [&](const XattrKey& k, std::optional<std::string>&, TimePoint) {
    return k.first == path ? Step::Erase : Step::Stop;
  });
  xattrNames_.Erase(path);
}

}  // namespace vorncli::metacache
