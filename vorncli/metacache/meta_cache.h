// The client's metadata cache of one connection: attributes by path (and
// paths known not to exist), directory listings, extended-attribute values
// and names known to be absent, each usable until its expiry (now + ttl).
//
// Answers of the server fill it; this client's own changes keep it exact;
// a call that failed or answered something unexpected drops whatever it
// touched. An answer is stored only if none of this client's changes to what
// it describes landed while it was on its way (see ChangeLog), so a late
// answer never undoes a change made here.
//
// Thread-safe: one mutex guards everything and is never held while the
// server is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tovelcli/remote.h"
#include "vorncli/metacache/change_log.h"
#include "vorncli/metacache/expiring_map.h"
#include "vorncli/metacache/options.h"

namespace vorncli::metacache {

// Result codes the cache answers with, as the server would.
inline constexpr int32_t kNoEntry = tovel::result::kENOENT;          // no such file or directory
inline constexpr int32_t kNotDir = tovel::result::kENOTDIR;          // not a directory
inline constexpr int32_t kIsDir = tovel::result::kEISDIR;            // is a directory
inline constexpr int32_t kNoAttribute = tovel::result::kENOATTR;     // no such extended attribute
inline constexpr int32_t kNameTooLong = tovel::result::kENAMETOOLONG;  // a path component longer than kMaxNameBytes

// The longest path component (in bytes, as typed) the server takes: a longer
// one is sealed into more than the server's limit.
inline constexpr size_t kMaxNameBytes = 255;

// Bounds on memory, so that a huge tree cannot grow the cache without end;
// past a bound the oldest entries go.
struct CacheLimits {
  size_t attrs = 100'000;          // paths with attributes or known absent
  size_t listedNames = 200'000;    // names held by all listings together
  size_t xattrBytes = 16u << 20;   // extended-attribute names and values
};

// What the cache knows of a path: it exists with these attributes, or not.
struct Known {
  bool exists = false;
  proto::Stat stat;
};

class MetaCache {
 public:
  // A call on its way to the server. Its answers are stored with an expiry
  // counted from when it began; ending it (destruction) lets the cache
  // forget the changes it had to watch for on its behalf.
  class Call {
   public:
    Call(Call&& other) noexcept;
    Call& operator=(Call&&) = delete;
    ~Call();

   private:
    friend class MetaCache;
    Call(MetaCache* cache, uint64_t mark, TimePoint start) : cache_(cache), mark_(mark), start_(start) {}
    MetaCache* cache_;
    uint64_t mark_;
    TimePoint start_;
  };

  explicit MetaCache(CacheOptions options, CacheLimits limits = {});
  MetaCache(const MetaCache&) = delete;
  MetaCache& operator=(const MetaCache&) = delete;

  // False with a ttl of 0: nothing is stored, nothing answered.
  bool Enabled() const { return options_.ttl.count() > 0; }
  bool XattrCounts() const { return options_.xattrCounts; }

  Call Begin();

  // ---- answers from the cache (nullopt: unknown, ask the server) ----
  std::optional<Known> Attr(const std::string& path);
  // A listing stored for this directory path, made for this inode.
  std::optional<tovelcli::ReaddirReply> Listing(const std::string& path, uint64_t inode);
  std::optional<tovelcli::XattrReply> Xattr(const std::string& path, const std::string& name);
  std::optional<tovelcli::ListxattrReply> XattrNames(const std::string& path);

  // ---- answers of the server ----
  void Stat(const Call& call, const std::string& path, const proto::Stat& stat);
  // Attributes asked by inode: refresh the paths known to hold that inode.
  void InodeStat(const Call& call, const proto::Stat& stat);
  void Missing(const Call& call, const std::string& path);
  void InodeMissing(uint64_t inode);
  // The path's attributes disagree with something the server said.
  void Contradicted(const std::string& path);
  // The server's answer to opening path (as a directory or a file).
  void Opened(const Call& call, const std::string& path, bool dir, const tovelcli::OpenReply& reply);
  void Listed(const Call& call, const std::string& path, uint64_t inode, const tovelcli::ReaddirReply& reply);
  void XattrValue(const Call& call, const std::string& path, const std::string& name, const std::string& value);
  void XattrMissing(const Call& call, const std::string& path, const std::string& name);
  void XattrList(const Call& call, const std::string& path, const std::vector<std::string>& names);

  // ---- this client's own changes, answered with success ----
  void Created(const Call& call, const std::string& path, uint32_t mode, const std::optional<proto::Stat>& stat);
  void Removed(const Call& call, const std::string& path);
  void Renamed(const Call& call, const std::string& from, const std::string& to);
  // Contents, size or times of the node changed (write, truncate, flush).
  void ContentChanged(uint64_t inode);
  // Mode, flags or times of the path's node changed (or may have).
  void AttrChanged(const std::string& path);
  // As AttrChanged, with the node's attributes after the change as the
  // server answered them: stored for the path (and the other paths known to
  // hold the node) unless another of this client's changes to it landed
  // while the call was out.
  void AttrsAnswered(const Call& call, const std::string& path, const proto::Stat& stat);
  void XattrSet(const Call& call, const std::string& path, const std::string& name, const std::string& value);
  void XattrRemoved(const Call& call, const std::string& path, const std::string& name);

  // ---- a change that failed or answered unexpectedly: it may have happened ----
  // The path, everything below it and its directory's listing.
  void Forget(const std::string& path);
  // The path's attributes and extended attributes.
  void ForgetXattrs(const std::string& path);

  size_t AttrEntries() const;

 private:
  struct DirListing {
    uint64_t inode = 0;                           // the directory the server listed
    std::optional<tovelcli::ReaddirReply> reply;  // replayed while unchanged
    std::unordered_set<std::string> names;        // kept exact under own changes
  };
  using XattrKey = std::pair<std::string, std::string>;

  TimePoint now() const;
  TimePoint expiry(const Call& call) const { return call.start_ + options_.ttl; }
  void end(uint64_t mark);
  void sweep(TimePoint t);

  std::optional<Known> known(const std::string& path, TimePoint t);
  void putAttr(const std::string& path, std::optional<proto::Stat> stat, TimePoint until);
  void learnStat(const std::string& path, const proto::Stat& stat, TimePoint until, TimePoint t);
  void learnMissing(const std::string& path, TimePoint until, TimePoint t);
  void dropStat(const std::string& path, TimePoint t);
  void keepXattrsKnown(const std::string& path, TimePoint t);
  void dropReply(std::string_view dir, TimePoint t);
  void nameAdded(std::string_view dir, std::string_view name, TimePoint t);
  void nameRemoved(std::string_view dir, std::string_view name, TimePoint t);
  void dropSubtree(const std::string& path, TimePoint t);
  void dropChildrenExcept(const std::string& dir, const std::unordered_set<std::string>& names, TimePoint t);
  void moveSubtree(const std::string& from, const std::string& to, TimePoint t);
  bool nodeChanged(const Call& call, const std::string& path, bool subtree, TimePoint t);
  void xattrChanged(const Call& call, const std::string& path, const std::string& name,
                    std::optional<std::string> value);
  void everything();
  void indexDropped(const std::string& path, const std::optional<proto::Stat>& stat);

  const CacheOptions options_;
  const CacheLimits limits_;
  mutable std::mutex mu_;
  ChangeLog log_;
  ExpiringMap<std::string, std::optional<proto::Stat>> attrs_;  // nullopt: known absent
  std::unordered_map<uint64_t, std::vector<std::string>> paths_;  // inode -> paths in attrs_
  ExpiringMap<std::string, DirListing> listings_;
  ExpiringMap<XattrKey, std::optional<std::string>> xattrs_;  // nullopt: known absent
  ExpiringMap<std::string, std::vector<std::string>> xattrNames_;  // sorted, as the server lists them
};

}  // namespace vorncli::metacache
