// MetaCache: set-up, answers from the cache and answers of the server.
#include "vorncli/metacache/meta_cache.h"

#include <algorithm>

#include "vorncli/metacache/meta_cache_detail.h"
#include "vorncli/metacache/paths.h"

namespace vorncli::metacache {

// The moved-from call loses its cache pointer, so its destructor does not end the mark a second
// time. A second end could take away the equal mark of another call that is still out.
MetaCache::Call::Call(Call&& other) noexcept : cache_(other.cache_), mark_(other.mark_), start_(other.start_) {
  other.cache_ = nullptr;
}

MetaCache::Call::~Call() {
  // Ending takes the cache's lock and uses the cache, so the cache must outlive its calls.
  if (cache_) cache_->end(mark_);
}

// The hook on attrs_ runs for replaced, expired, evicted and erased entries alike, which keeps the
// inode index paths_ in step with the attributes. Without a weigher each attribute entry weighs 1,
// so limits.attrs is a count of entries.
MetaCache::MetaCache(CacheOptions options, CacheLimits limits)
    : options_(std::move(options)),
      limits_(limits),
      attrs_(limits.attrs, {},
             [this](const std::string& path, const std::optional<proto::Stat>& stat) { indexDropped(path, stat); }),
      listings_(limits.listedNames,
                [](const std::string&, const DirListing& l) {
                  // A listing of 10 names weighs 11, or 21 with its reply of 10 nodes. Code that
                  // changes names or drops the reply in place must therefore call Reweigh.
                  return 1 + l.names.size() + (l.reply ? l.reply->nodes.size() : 0);
                }),
      xattrs_(limits.xattrBytes,
              [](const XattrKey& k, const std::optional<std::string>& v) {
                // The path /a, the name user.x and a 5-byte value weigh 64 + 2 + 6 + 5 = 77; a
                // recorded absence of the same name weighs 72.
                return 64 + k.first.size() + k.second.size() + (v ? v->size() : 0);
              }),
      xattrNames_(limits.xattrBytes, [](const std::string& path, const std::vector<std::string>& names) {
        size_t bytes = 64 + path.size();
        for (const auto& n : names) bytes += 32 + n.size();
        return bytes;
      }) {}

TimePoint MetaCache::now() const { return options_.clock ? options_.clock() : std::chrono::steady_clock::now(); }

// Must run before the request is sent: a change made between sending and Begin would be at or
// below the mark and go unnoticed.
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

// Each map is swept from its oldest insertion and stops at the first fresh entry. An expired entry
// behind a fresh one stays until a lookup or scan meets it.
void MetaCache::sweep(TimePoint t) {
  attrs_.Sweep(t);
  listings_.Sweep(t);
  xattrs_.Sweep(t);
  xattrNames_.Sweep(t);
}

// ---------------- answers from the cache ----------------

std::optional<Known> MetaCache::known(const std::string& path, TimePoint t) {
  // There are three outcomes: attributes, a known absence, and nullopt, which means the cache
  // cannot tell and the server has to be asked.
  if (auto* e = attrs_.Find(path, t)) return *e ? Known{true, **e} : Known{};
  if (path == "/") return std::nullopt;
  auto* l = listings_.Find(paths::Parent(path), t);
  // The name set outlives the reply, so a listing that can no longer be replayed still proves
  // absence: if /d lists only a and b, /d/c is missing. A name that is present proves nothing
  // about its attributes.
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
  // The inode must match, so a listing taken from another directory that once had this path is not
  // replayed.
  if (!l || !l->reply || l->inode != inode) return std::nullopt;
  return *l->reply;
}

std::optional<tovelcli::XattrReply> MetaCache::Xattr(const std::string& path, const std::string& name) {
  if (!Enabled() || !paths::Canonical(path)) return std::nullopt;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  sweep(t);
  // The most specific knowledge is asked first: the value or absence stored for this name, then
  // the full list of names, then the node's attributes.
  if (auto* v = xattrs_.Find(XattrKey{path, name}, t))
    return *v ? tovelcli::XattrReply{0, **v} : tovelcli::XattrReply{kNoAttribute, {}};
  // Binary search relies on the stored list being sorted, which XattrList sets up and later edits
  // must keep.
  if (auto* names = xattrNames_.Find(path, t); names && !std::binary_search(names->begin(), names->end(), name))
    return tovelcli::XattrReply{kNoAttribute, {}};
  auto k = known(path, t);
  if (k && !k->exists) return tovelcli::XattrReply{kNoEntry, {}};
  // A count of 0 proves absence only when the xattrCounts option is set; otherwise the question
  // goes to the server.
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
  // Both checks are needed, as a change recorded by inode leaves no record under the path.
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
  // Iterates over a copy because learnStat replaces the attribute entry, whose drop hook edits
  // this very vector and may erase it from the index.
  for (const std::string& path : std::vector<std::string>(it->second))
    if (!log_.Stale(call.mark_, path)) learnStat(path, stat, expiry(call), t);
}

void MetaCache::Missing(const Call& call, const std::string& path) {
  // The root is refused because learnMissing also takes the name out of the parent's listing.
  if (!Enabled() || !paths::Canonical(path) || path == "/") return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (log_.Stale(call.mark_, path)) return;
  learnMissing(path, expiry(call), t);
}

// Takes no call and checks no mark, since it only forgets: at worst a later lookup asks the server
// again. The paths are not recorded as missing, because they may name another node by now.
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
  // A cached absence never agrees with an open that got past kNoEntry. Neither does any result
  // code other than the three below, so the attributes are dropped then too.
  if (*e) {
    const bool cachedDir = detail::IsDir((*e)->mode());
    if (reply.code == 0) agrees = cachedDir == dir && (*e)->inode() == reply.inode;
    // The server's refusal can confirm the cache: opening a cached plain file as a directory
    // should give kNotDir, so its attributes stay.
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
  // The directory's own attributes come before its children's: if its inode changed, learnStat
  // drops the whole subtree, which would take freshly stored children with it.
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
    // A child changed since the call began keeps its newer state, and the reply that holds its old
    // attributes is not kept. Its name stays in the set, where it only means that the server must
    // be asked.
    if (log_.Stale(call.mark_, child) || log_.StaleInode(call.mark_, node.stat().inode())) {
      replayable = false;
      continue;
    }
    if (fillChildren) learnStat(child, node.stat(), until, t);
  }
  // A listing too large to keep whole still keeps its names.
  if (replayable && 1 + 2 * reply.nodes.size() <= limits_.listedNames) listing.reply = reply;
  // Stored last, because learnStat on a child whose attributes changed strips the reply from the
  // parent's listing. With listedNames at 1000, 499 nodes keep their reply (1 + 998 = 999), while
  // 500 would need 1001 and keep only names.
  listings_.Put(path, std::move(listing), until);
}

void MetaCache::XattrValue(const Call& call, const std::string& path, const std::string& name,
                           const std::string& value) {
  if (!Enabled() || !paths::Canonical(path)) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (log_.Stale(call.mark_, path)) return;
  xattrs_.Put(XattrKey{path, name}, value, expiry(call));
  // A cached list has to gain the name, or XattrNames would go on answering without it. No list is
  // started from a single name, since a list counts as complete.
  if (auto* names = xattrNames_.Find(path, t); names && !std::binary_search(names->begin(), names->end(), name)) {
    detail::InsertSorted(*names, name);
    xattrNames_.Reweigh(path);
  }
}

void MetaCache::XattrMissing(const Call& call, const std::string& path, const std::string& name) {
  if (!Enabled() || !paths::Canonical(path)) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (log_.Stale(call.mark_, path)) return;
  xattrs_.Put(XattrKey{path, name}, std::nullopt, expiry(call));
  if (auto* names = xattrNames_.Find(path, t)) detail::EraseName(*names, name);
}

void MetaCache::XattrList(const Call& call, const std::string& path, const std::vector<std::string>& names) {
  if (!Enabled() || !paths::Canonical(path)) return;
  TimePoint t = now();
  std::lock_guard lock(mu_);
  if (log_.Stale(call.mark_, path)) return;
  std::vector<std::string> sorted = names;
  // Sorted and without duplicates, as the binary searches here and in the lookups need.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Values and absences that disagree with the list are dropped.
  using Step = ExpiringMap<XattrKey, std::optional<std::string>>::Step;
  // Keys order by path and then name, so the empty name starts at the path's first entry and the
  // scan stops at the next path.
  xattrs_.Scan(XattrKey{path, std::string()}, t, [&](const XattrKey& k, std::optional<std::string>& v, TimePoint) {
    if (k.first != path) return Step::Stop;
    bool listed = std::binary_search(sorted.begin(), sorted.end(), k.second);
    // A stored value stays if its name is listed, and a stored absence stays if it is not; the two
    // other combinations are erased.
    return listed == v.has_value() ? Step::Next : Step::Erase;
  });
  xattrNames_.Put(path, std::move(sorted), expiry(call));
}

}  // namespace vorncli::metacache
