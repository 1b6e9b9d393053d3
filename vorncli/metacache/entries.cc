// MetaCache: edits of the stored entries (lock held): attributes with their
// inode index, listings' names and replies, subtrees dropped or moved.
#include <tuple>
#include <type_traits>

#include "vorncli/metacache/meta_cache.h"
#include "vorncli/metacache/meta_cache_detail.h"
#include "vorncli/metacache/paths.h"

namespace vorncli::metacache {
namespace {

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

}  // namespace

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
    if (!*old || (*old)->inode() != stat.inode() || detail::IsDir((*old)->mode()) != detail::IsDir(stat.mode())) {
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

// Visits the children of dir named in any map by jumping from one child to
// the next (never through a child's own subtree), so that a listing near the
// root costs its children, not everything cached below it.
void MetaCache::dropChildrenExcept(const std::string& dir, const std::unordered_set<std::string>& names,
                                   TimePoint t) {
  const std::string below = paths::BelowPrefix(dir);
  auto sweepMap = [&](auto& m) {
    using K = std::remove_cvref_t<decltype(*m.FirstFrom(below, t))>;
    std::string pos = below;
    while (const K* key = m.FirstFrom(lowest<K>(pos), t)) {
      const std::string& path = pathOf(*key);
      if (!path.starts_with(below)) break;
      if (path == dir) {  // the root is below its own prefix
        pos = path + '\0';
        continue;
      }
      const std::string child(childName(path, below));
      const std::string childPath = below + child;
      // Past the child itself, and then past everything below it.
      pos = path == childPath ? childPath + '\0' : childPath + '0';
      if (!names.contains(child)) dropSubtree(childPath, t);
    }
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
