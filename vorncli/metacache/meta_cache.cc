#include "vorncli/metacache/meta_cache.h"

#include <algorithm>
#include <tuple>
#include <type_traits>

#include "vorncli/metacache/paths.h"

namespace vorncli::metacache {
namespace {

constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeDir = 0040000;

bool isDir(uint32_t mode) { return (mode & kTypeMask) == kTypeDir; }

bool sameStat(const proto::Stat& a, const proto::Stat& b) { return a.SerializeAsString() == b.SerializeAsString(); }

const std::string& pathOf(const std::string& key) { return key; }
const std::string& pathOf(const std::pair<std::string, std::string>& key) { return key.first; }

template <class K>
K lowest(const std::string& path) {
  if constexpr (std::is_same_v<K, std::string>) {
    return path;
  } else {
    return K{path, std::string()};
  }
}

// Visits the entries of m whose path is path or lies below it:
// f(key, value, expiry) -> Step.
template <class K, class V, class F>
void scanWithin(ExpiringMap<K, V>& m, const std::string& path, TimePoint t, F&& f) {
  using Step = typename ExpiringMap<K, V>::Step;
  auto visit = [&](const std::string& from, auto match) {
    m.Scan(lowest<K>(from), t, [&](const K& key, V& value, TimePoint until) {
      if (!match(pathOf(key))) return Step::Stop;
      return f(key, value, until);
    });
  };
  const std::string below = paths::BelowPrefix(path);
  if (path != below) visit(path, [&](const std::string& p) { return p == path; });
  visit(below, [&](const std::string& p) { return p.starts_with(below); });
}

template <class K, class V>
void eraseWithin(ExpiringMap<K, V>& m, const std::string& path, TimePoint t) {
  scanWithin(m, path, t, [](const K&, V&, TimePoint) { return ExpiringMap<K, V>::Step::Erase; });
}

// The first component of path below dir ("/d/a/b" below "/d" -> "a").
std::string_view childName(std::string_view path, std::string_view below) {
  std::string_view rest = path.substr(below.size());
  return rest.substr(0, rest.find('/'));
}

void insertSorted(std::vector<std::string>& names, const std::string& name) {
  auto at = std::lower_bound(names.begin(), names.end(), name);
  if (at == names.end() || *at != name) names.insert(at, name);
}

void eraseName(std::vector<std::string>& names, const std::string& name) { std::erase(names, name); }

}  // namespace

MetaCache::Call::Call(Call&& other) noexcept : cache_(other.cache_), mark_(other.mark_), start_(other.start_) {
  other.cache_ = nullptr;
}

MetaCache::Call::~Call() {
  if (cache_) cache_->end(mark_);
}

MetaCache::MetaCache(CacheOptions options, CacheLimits limits)
    : options_(std::move(options)),
      limits_(limits),
      attrs_(limits.attrs, {},
             [this](const std::string& path, const std::optional<proto::Stat>& stat) { indexDropped(path, stat); }),
      listings_(limits.listedNames,
                [](const std::string&, const DirListing& l) {
                  return 1 + l.names.size() + (l.reply ? l.reply->nodes.size() : 0);
                }),
      xattrs_(limits.xattrBytes,
              [](const XattrKey& k, const std::optional<std::string>& v) {
                return 64 + k.first.size() + k.second.size() + (v ? v->size() : 0);
              }),
      xattrNames_(limits.xattrBytes, [](const std::string& path, const std::vector<std::string>& names) {
        size_t bytes = 64 + path.size();
        for (const auto& n : names) bytes += 32 + n.size();
        return bytes;
      }) {}

TimePoint MetaCache::now() const { return options_.clock ? options_.clock() : std::chrono::steady_clock::now(); }

MetaCache::Call MetaCache::Begin() {
  TimePoint t = now();
  std::lock_guard lock(mu_);
  return Call(this, log_.Begin(), t);
}

void MetaCache::end(uint64_t mark) {
  std::lock_guard lock(mu_);
  log_.End(mark);
}

size_t MetaCache::AttrEntries() const {
  std::lock_guard lock(mu_);
  return attrs_.Size();
}

void MetaCache::sweep(TimePoint t) {
  attrs_.Sweep(t);
  listings_.Sweep(t);
  xattrs_.Sweep(t);
  xattrNames_.Sweep(t);
}

// ---------------- answers from the cache ----------------

std::optional<Known> MetaCache::known(const std::string& path, TimePoint t) {
  if (auto* e = attrs_.Find(path, t)) return *e ? Known{true, **e} : Known{};
  if (path == "/") return std::nullopt;
  auto* l = listings_.Find(paths::Parent(path), t);
  if (l && !l->names.contains(std::string(paths::Name(path)))) return Known{};
  return std::nullopt;
}

std::optional<Known> MetaCache::Attr(const std::string& path) {
  if (!Enabled() || !paths::Canonical(path)) return std::nullopt;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  sweep(t);
  return known(path, t);
}

std::optional<tovelcli::ReaddirReply> MetaCache::Listing(const std::string& path, uint64_t inode) {
  if (!Enabled() || !paths::Canonical(path)) return std::nullopt;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  sweep(t);
  auto* l = listings_.Find(path, t);
  if (!l || !l->reply || l->inode != inode) return std::nullopt;
  return *l->reply;
}

std::optional<tovelcli::XattrReply> MetaCache::Xattr(const std::string& path, const std::string& name) {
  if (!Enabled() || !paths::Canonical(path)) return std::nullopt;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  sweep(t);
  if (auto* v = xattrs_.Find(XattrKey{path, name}, t))
    return *v ? tovelcli::XattrReply{0, **v} : tovelcli::XattrReply{kNoAttribute, {}};
  if (auto* names = xattrNames_.Find(path, t); names && !std::binary_search(names->begin(), names->end(), name))
    return tovelcli::XattrReply{kNoAttribute, {}};
  auto k = known(path, t);
  if (k && !k->exists) return tovelcli::XattrReply{kNoEntry, {}};
  if (k && options_.xattrCounts && k->stat.xattrs() == 0) return tovelcli::XattrReply{kNoAttribute, {}};
  return std::nullopt;
}

std::optional<tovelcli::ListxattrReply> MetaCache::XattrNames(const std::string& path) {
  if (!Enabled() || !paths::Canonical(path)) return std::nullopt;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  sweep(t);
  if (auto* names = xattrNames_.Find(path, t)) return tovelcli::ListxattrReply{0, *names};
  auto k = known(path, t);
  if (k && !k->exists) return tovelcli::ListxattrReply{kNoEntry, {}};
  if (k && options_.xattrCounts && k->stat.xattrs() == 0) return tovelcli::ListxattrReply{0, {}};
  return std::nullopt;
}

// ---------------- answers of the server ----------------

void MetaCache::Stat(const Call& call, const std::string& path, const proto::Stat& stat) {
  if (!Enabled() || !paths::Canonical(path)) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (log_.Stale(call.mark_, path) || log_.StaleInode(call.mark_, stat.inode())) return;
  learnStat(path, stat, expiry(call), t);
}

void MetaCache::InodeStat(const Call& call, const proto::Stat& stat) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (log_.StaleInode(call.mark_, stat.inode())) return;
  auto it = paths_.find(stat.inode());
  if (it == paths_.end()) return;
  for (const std::string& path : std::vector<std::string>(it->second))
    if (!log_.Stale(call.mark_, path)) learnStat(path, stat, expiry(call), t);
}

void MetaCache::Missing(const Call& call, const std::string& path) {
  if (!Enabled() || !paths::Canonical(path) || path == "/") return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (log_.Stale(call.mark_, path)) return;
  learnMissing(path, expiry(call), t);
}

void MetaCache::InodeMissing(uint64_t inode) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  auto it = paths_.find(inode);
  if (it == paths_.end()) return;
  for (const std::string& path : std::vector<std::string>(it->second)) dropStat(path, t);
}

void MetaCache::Contradicted(const std::string& path) {
  if (!Enabled() || !paths::Canonical(path)) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  dropStat(path, t);
}

void MetaCache::Opened(const Call& call, const std::string& path, bool dir, const tovelcli::OpenReply& reply) {
  if (!Enabled() || !paths::Canonical(path)) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (reply.code == kNoEntry) {
    if (path != "/" && !log_.Stale(call.mark_, path)) learnMissing(path, expiry(call), t);
    return;
  }
  auto* e = attrs_.Find(path, t);
  if (!e) return;
  bool agrees = false;
  if (*e) {
    const bool cachedDir = isDir((*e)->mode());
    if (reply.code == 0) agrees = cachedDir == dir && (*e)->inode() == reply.inode;
    if (reply.code == kNotDir) agrees = dir && !cachedDir;
    if (reply.code == kIsDir) agrees = !dir && cachedDir;
  }
  if (!agrees) dropStat(path, t);
}

void MetaCache::Listed(const Call& call, const std::string& path, uint64_t inode,
                       const tovelcli::ReaddirReply& reply) {
  if (!Enabled() || !paths::Canonical(path) || reply.code != 0) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (log_.Stale(call.mark_, path)) return;
  const TimePoint until = expiry(call);
  DirListing listing;
  listing.inode = inode;
  listing.names.reserve(reply.nodes.size());
  for (const proto::Node& node : reply.nodes) listing.names.insert(node.name());
  // Whatever was known below a name the listing no longer holds is gone.
  dropChildrenExcept(path, listing.names, t);

  bool replayable = true;
  if (reply.stat) {
    if (log_.StaleInode(call.mark_, reply.stat->inode()))
      replayable = false;
    else
      learnStat(path, *reply.stat, until, t);
  }
  // A listing larger than half the attribute budget would only push out
  // everything else; its names still serve.
  const bool fillChildren = reply.nodes.size() <= limits_.attrs / 2;
  for (const proto::Node& node : reply.nodes) {
    if (!paths::UsableName(node.name())) {
      replayable = false;
      continue;
    }
    std::string child = paths::Join(path, node.name());
    if (log_.Stale(call.mark_, child) || log_.StaleInode(call.mark_, node.stat().inode())) {
      replayable = false;
      continue;
    }
    if (fillChildren) learnStat(child, node.stat(), until, t);
  }
  if (replayable) listing.reply = reply;
  listings_.Put(path, std::move(listing), until);
}

void MetaCache::XattrValue(const Call& call, const std::string& path, const std::string& name,
                           const std::string& value) {
  if (!Enabled() || !paths::Canonical(path)) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (log_.Stale(call.mark_, path)) return;
  xattrs_.Put(XattrKey{path, name}, value, expiry(call));
  if (auto* names = xattrNames_.Find(path, t); names && !std::binary_search(names->begin(), names->end(), name)) {
    insertSorted(*names, name);
    xattrNames_.Reweigh(path);
  }
}

void MetaCache::XattrMissing(const Call& call, const std::string& path, const std::string& name) {
  if (!Enabled() || !paths::Canonical(path)) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (log_.Stale(call.mark_, path)) return;
  xattrs_.Put(XattrKey{path, name}, std::nullopt, expiry(call));
  if (auto* names = xattrNames_.Find(path, t)) eraseName(*names, name);
}

void MetaCache::XattrList(const Call& call, const std::string& path, const std::vector<std::string>& names) {
  if (!Enabled() || !paths::Canonical(path)) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (log_.Stale(call.mark_, path)) return;
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Values and absences that disagree with the list are dropped.
  using Step = ExpiringMap<XattrKey, std::optional<std::string>>::Step;
  xattrs_.Scan(XattrKey{path, std::string()}, t, [&](const XattrKey& k, std::optional<std::string>& v, TimePoint) {
    if (k.first != path) return Step::Stop;
    bool listed = std::binary_search(sorted.begin(), sorted.end(), k.second);
    return listed == v.has_value() ? Step::Next : Step::Erase;
  });
  xattrNames_.Put(path, std::move(sorted), expiry(call));
}

// ---------------- own changes ----------------

void MetaCache::Created(const Call& call, const std::string& path, uint32_t mode,
                        const std::optional<proto::Stat>& stat) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (!paths::Canonical(path) || path == "/") return everything();
  const bool sole = !log_.Stale(call.mark_, path);  // nothing else changed this path meanwhile
  const std::string parent(paths::Parent(path));
  log_.Path(path);
  log_.Path(parent);
  dropSubtree(path, t);
  dropStat(parent, t);
  if (!sole) {
    listings_.Erase(parent);
    return;
  }
  nameAdded(parent, paths::Name(path), t);
  const TimePoint until = expiry(call);
  if (stat) putAttr(path, *stat, until);
  xattrNames_.Put(path, {}, until);  // a new node has no extended attributes
  if (stat ? isDir(stat->mode()) : isDir(mode)) {
    DirListing empty;  // a directory just made here lists nothing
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
  const bool sole = !log_.Stale(call.mark_, path);
  const std::string parent(paths::Parent(path));
  log_.Subtree(path);
  log_.Path(parent);
  dropSubtree(path, t);
  dropStat(parent, t);
  if (!sole) {
    listings_.Erase(parent);
    return;
  }
  putAttr(path, std::nullopt, expiry(call));
  nameRemoved(parent, paths::Name(path), t);
}

void MetaCache::Renamed(const Call& call, const std::string& from, const std::string& to) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (!paths::Canonical(from) || !paths::Canonical(to) || from == "/" || to == "/") return everything();
  if (from == to) return;  // the server changes nothing
  if (paths::Within(to, from) || paths::Within(from, to)) return everything();  // the server refuses these
  const bool sole = !log_.Stale(call.mark_, from) && !log_.Stale(call.mark_, to);
  const std::string fromParent(paths::Parent(from)), toParent(paths::Parent(to));
  log_.Subtree(from);
  log_.Subtree(to);
  log_.Path(fromParent);
  log_.Path(toParent);
  dropSubtree(to, t);  // a node the move replaced
  dropStat(fromParent, t);
  dropStat(toParent, t);
  if (!sole) {
    dropSubtree(from, t);
    listings_.Erase(fromParent);
    listings_.Erase(toParent);
    return;
  }
  keepXattrsKnown(from, t);
  moveSubtree(from, to, t);
  putAttr(from, std::nullopt, expiry(call));
  nameRemoved(fromParent, paths::Name(from), t);
  nameAdded(toParent, paths::Name(to), t);
}

void MetaCache::ContentChanged(uint64_t inode) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  log_.Inode(inode);
  auto it = paths_.find(inode);
  if (it == paths_.end()) return;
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
  keepXattrsKnown(path, t);
  dropStat(path, t);
}

void MetaCache::XattrSet(const Call& call, const std::string& path, const std::string& name,
                         const std::string& value) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (!paths::Canonical(path)) return everything();
  const bool sole = !log_.Stale(call.mark_, path);
  log_.Path(path);
  dropStat(path, t);  // its change time and attribute count moved
  auto* names = xattrNames_.Find(path, t);
  if (!sole) {
    xattrs_.Erase(XattrKey{path, name});
    if (names) xattrNames_.Erase(path);
    return;
  }
  xattrs_.Put(XattrKey{path, name}, value, expiry(call));
  if (names) {
    insertSorted(*names, name);
    xattrNames_.Reweigh(path);
  }
}

void MetaCache::XattrRemoved(const Call& call, const std::string& path, const std::string& name) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (!paths::Canonical(path)) return everything();
  const bool sole = !log_.Stale(call.mark_, path);
  log_.Path(path);
  dropStat(path, t);
  auto* names = xattrNames_.Find(path, t);
  if (!sole) {
    xattrs_.Erase(XattrKey{path, name});
    if (names) xattrNames_.Erase(path);
    return;
  }
  xattrs_.Put(XattrKey{path, name}, std::nullopt, expiry(call));
  if (names) eraseName(*names, name);
}

void MetaCache::Forget(const std::string& path) {
  if (!Enabled()) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (!paths::Canonical(path)) return everything();
  log_.Subtree(path);
  dropSubtree(path, t);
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
  xattrs_.Scan(XattrKey{path, std::string()}, t, [&](const XattrKey& k, std::optional<std::string>&, TimePoint) {
    return k.first == path ? Step::Erase : Step::Stop;
  });
  xattrNames_.Erase(path);
}

// ---------------- helpers (lock held) ----------------

void MetaCache::putAttr(const std::string& path, std::optional<proto::Stat> stat, TimePoint until) {
  const uint64_t inode = stat ? stat->inode() : 0;
  if (attrs_.Put(path, std::move(stat), until) && inode != 0) paths_[inode].push_back(path);
}

void MetaCache::indexDropped(const std::string& path, const std::optional<proto::Stat>& stat) {
  if (!stat) return;
  auto it = paths_.find(stat->inode());
  if (it == paths_.end()) return;
  std::erase(it->second, path);
  if (it->second.empty()) paths_.erase(it);
}

// A server answer replaces what was known: another node under the path drops
// what was known below it; attributes that changed drop the listings that
// replay them; a name its directory's listing lacked joins it.
void MetaCache::learnStat(const std::string& path, const proto::Stat& stat, TimePoint until, TimePoint t) {
  if (auto* old = attrs_.Find(path, t)) {
    if (!*old || (*old)->inode() != stat.inode() || isDir((*old)->mode()) != isDir(stat.mode())) {
      dropSubtree(path, t);
    } else if (!sameStat(**old, stat)) {
      dropReply(path, t);
      if (path != "/") dropReply(paths::Parent(path), t);
    }
  }
  putAttr(path, stat, until);
  if (path == "/") return;
  auto* l = listings_.Find(paths::Parent(path), t);
  if (l && !l->names.contains(std::string(paths::Name(path)))) nameAdded(paths::Parent(path), paths::Name(path), t);
}

void MetaCache::learnMissing(const std::string& path, TimePoint until, TimePoint t) {
  dropSubtree(path, t);
  putAttr(path, std::nullopt, until);
  nameRemoved(paths::Parent(path), paths::Name(path), t);
}

// The path's attributes, and the listings that replay them: its own (as the
// directory's stat) and its parent's (as a node).
void MetaCache::dropStat(const std::string& path, TimePoint t) {
  attrs_.Erase(path);
  dropReply(path, t);
  if (path != "/") dropReply(paths::Parent(path), t);
}

// Before attributes that had a trusted count of 0 go for a change that leaves
// extended attributes alone, the absence of any is kept as an empty list, so
// that the kernel's question before each write stays local.
void MetaCache::keepXattrsKnown(const std::string& path, TimePoint t) {
  if (!options_.xattrCounts) return;
  TimePoint until;
  auto* e = attrs_.Find(path, t, &until);
  if (e && *e && (*e)->xattrs() == 0 && !xattrNames_.Find(path, t)) xattrNames_.Put(path, {}, until);
}

void MetaCache::dropReply(std::string_view dir, TimePoint t) {
  auto* l = listings_.Find(dir, t);
  if (!l || !l->reply) return;
  l->reply.reset();
  listings_.Reweigh(dir);
}

void MetaCache::nameAdded(std::string_view dir, std::string_view name, TimePoint t) {
  auto* l = listings_.Find(dir, t);
  if (!l) return;
  l->names.emplace(name);
  l->reply.reset();
  listings_.Reweigh(dir);
}

void MetaCache::nameRemoved(std::string_view dir, std::string_view name, TimePoint t) {
  auto* l = listings_.Find(dir, t);
  if (!l) return;
  l->names.erase(std::string(name));
  l->reply.reset();
  listings_.Reweigh(dir);
}

void MetaCache::dropSubtree(const std::string& path, TimePoint t) {
  eraseWithin(attrs_, path, t);
  eraseWithin(listings_, path, t);
  eraseWithin(xattrs_, path, t);
  eraseWithin(xattrNames_, path, t);
}

void MetaCache::dropChildrenExcept(const std::string& dir, const std::unordered_set<std::string>& names,
                                   TimePoint t) {
  const std::string below = paths::BelowPrefix(dir);
  auto gone = [&](const std::string& path) {
    return path != dir && !names.contains(std::string(childName(path, below)));
  };
  auto sweepMap = [&](auto& m) {
    scanWithin(m, dir, t, [&](const auto& key, auto&, TimePoint) {
      using Step = typename std::remove_reference_t<decltype(m)>::Step;
      return gone(pathOf(key)) ? Step::Erase : Step::Next;
    });
  };
  sweepMap(attrs_);
  sweepMap(listings_);
  sweepMap(xattrs_);
  sweepMap(xattrNames_);
}

// Entries at and below from move below to with their expiry, except the
// moved node's own attributes and its listing's replay: a rename sets its
// change time.
void MetaCache::moveSubtree(const std::string& from, const std::string& to, TimePoint t) {
  auto rebase = [&](const std::string& path) { return to + path.substr(from.size()); };

  std::vector<std::tuple<std::string, std::optional<proto::Stat>, TimePoint>> attrs;
  scanWithin(attrs_, from, t, [&](const std::string& k, std::optional<proto::Stat>& v, TimePoint until) {
    if (k != from) attrs.emplace_back(rebase(k), v, until);  // a copy: the index reads what leaves
    return decltype(attrs_)::Step::Erase;
  });
  for (auto& [k, v, until] : attrs) putAttr(k, std::move(v), until);

  std::vector<std::tuple<std::string, DirListing, TimePoint>> listings;
  scanWithin(listings_, from, t, [&](const std::string& k, DirListing& v, TimePoint until) {
    if (k == from) v.reply.reset();
    listings.emplace_back(rebase(k), std::move(v), until);
    return decltype(listings_)::Step::Erase;
  });
  for (auto& [k, v, until] : listings) listings_.Put(k, std::move(v), until);

  std::vector<std::tuple<XattrKey, std::optional<std::string>, TimePoint>> xattrs;
  scanWithin(xattrs_, from, t, [&](const XattrKey& k, std::optional<std::string>& v, TimePoint until) {
    xattrs.emplace_back(XattrKey{rebase(k.first), k.second}, std::move(v), until);
    return decltype(xattrs_)::Step::Erase;
  });
  for (auto& [k, v, until] : xattrs) xattrs_.Put(k, std::move(v), until);

  std::vector<std::tuple<std::string, std::vector<std::string>, TimePoint>> names;
  scanWithin(xattrNames_, from, t, [&](const std::string& k, std::vector<std::string>& v, TimePoint until) {
    names.emplace_back(rebase(k), std::move(v), until);
    return decltype(xattrNames_)::Step::Erase;
  });
  for (auto& [k, v, until] : names) xattrNames_.Put(k, std::move(v), until);
}

void MetaCache::everything() {
  log_.All();
  attrs_.Clear();
  listings_.Clear();
  xattrs_.Clear();
  xattrNames_.Clear();
}

}  // namespace vorncli::metacache
