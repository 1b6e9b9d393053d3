#include "vornsrv/postgres/blocks.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <unordered_map>

#include "tovellib/crypt/crypt.h"
#include "tovellib/log.h"
#include "vornsrv/compaction.h"

namespace vornsrv::postgres {
namespace {

// Index bounds stay positive as bigint.
constexpr uint64_t kIndexLimit = uint64_t{1} << 62;
// Blocks read per object read: 1 MiB of full blocks.
constexpr int kReadChunk = 256;
// A read that found an object changed under it (compacted or removed by
// another frontend after it read the index) reads the index again.
constexpr int kReadTries = 5;

Digest HashOf(std::string_view data) { return tovel::crypt::Sha256(tovel::crypt::AsBytes(data)); }

int64_t Bound(uint64_t v) { return static_cast<int64_t>(std::min(v, kIndexLimit)); }

// A PostgreSQL array literal of integers ("{1,2,3}").
template <class T, class F>
std::string IntArray(std::span<const T> items, F&& value) {
  std::string s = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(static_cast<int64_t>(value(items[i])));
  }
  s += '}';
  return s;
}

}  // namespace

std::string ObjectName(uint64_t id) { return fmt::format("b{:x}", id); }

PgBlocks::PgBlocks(Session& session, std::unique_ptr<ObjectStore> objects, PgReplies* replies)
    : s_(session), replies_(replies), objects_(std::move(objects)) {}

// ---------------- changes ----------------

Out<uint64_t> PgBlocks::Write(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks, Time now) {
  ObjectChanges oc;
  auto r = s_.Transact([&]() -> Out<uint64_t> {
    oc.NewTry();
    wasted_ = false;
    return WriteOnce(acc, inode, blocks, now, oc);
  });
  Settle(oc, r);
  if (r && std::exchange(wasted_, false)) Compact(acc, inode);
  return r;
}

Out<uint64_t> PgBlocks::WriteOnce(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks, Time now,
                                  ObjectChanges& oc) {
  auto begun = Begin(acc, inode, blocks);
  if (!begun) return Err(begun.error());
  auto& [format, a] = *begun;
  uint64_t size = a.size, numBlks = a.numBlks;
  for (const auto& b : blocks) {
    size = std::max(size, b.index * kBlockSize + PlainBytes(format, b.data.size()));
    numBlks = std::max(numBlks, b.index + 1);
  }
  auto delta = PutBlocks(inode, blocks, {}, oc);
  if (!delta) return Err(delta.error());
  if (auto r = FinishBlocks(acc, inode, size, numBlks, *delta, now); !r) return Err(r.error());
  if (auto w = NoteWaste(inode); !w) return Err(w.error());
  if (replies_)
    if (auto e = replies_->RecordExpected(blocks.size()); !e) return Err(e.error());
  return blocks.size();
}

Out<void> PgBlocks::Truncate(uint64_t acc, uint64_t inode, uint64_t offset, std::span<const BlockIn> blocks,
                             uint64_t numBlks, uint64_t size, Time now) {
  ObjectChanges oc;
  auto r = s_.Transact([&]() -> Out<void> {
    oc.NewTry();
    wasted_ = false;
    return TruncateOnce(acc, inode, offset, blocks, numBlks, size, now, oc);
  });
  Settle(oc, r);
  if (r && std::exchange(wasted_, false)) Compact(acc, inode);
  return r;
}

Out<void> PgBlocks::TruncateOnce(uint64_t acc, uint64_t inode, uint64_t offset, std::span<const BlockIn> blocks,
                                 uint64_t numBlks, uint64_t size, Time now, ObjectChanges& oc) {
  if (auto begun = Begin(acc, inode, blocks); !begun) return Err(begun.error());
  auto& db = s_.Db();
  // The blocks cut away: what they held per object, then the rows.
  auto cut = db.Run(
      "SELECT obj, SUM(len)::bigint FROM file_blocks WHERE inode=$1::bigint AND idx>=$2::bigint GROUP BY obj",
      inode, Bound(offset));
  if (!cut) return s_.RefusalOf(cut.error());
  int64_t delta = 0;
  DeadBytes dead;
  for (int i = 0; i < cut->Count(); ++i) {
    dead.emplace_back(cut->UInt(i, 0), cut->UInt(i, 1));
    delta -= cut->Int(i, 1);
  }
  if (auto r = db.Run("DELETE FROM file_blocks WHERE inode=$1::bigint AND idx>=$2::bigint", inode, Bound(offset));
      !r)
    return s_.RefusalOf(r.error());
  if (auto r = SettleDead(dead, oc); !r) return Err(r.error());
  auto put = PutBlocks(inode, blocks, {}, oc);
  if (!put) return Err(put.error());
  delta += *put;
  if (auto r = FinishBlocks(acc, inode, size, numBlks, delta, now); !r) return r;
  if (auto w = NoteWaste(inode); !w) return w;
  return replies_ ? replies_->RecordExpected(0) : Out<void>{};
}

// Decided inside the change, under its lock, so that a change whose file is
// not worth compacting costs no transaction more.
Out<void> PgBlocks::NoteWaste(uint64_t inode) {
  if (!wasted_) return {};
  auto sums = s_.Db().Run(
      "SELECT COALESCE(SUM(size), 0)::bigint, COALESCE(SUM(dead), 0)::bigint FROM block_objects WHERE inode=$1::bigint",
      inode);
  if (!sums) return s_.RefusalOf(sums.error());
  wasted_ = WorthCompacting(sums->UInt(0, 0), sums->UInt(0, 1));
  return {};
}

Out<std::pair<Format, Attr>> PgBlocks::Begin(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks) {
  // A missing account has nowhere for the data to go.
  if (auto l = s_.LockAccount(acc); !l) return Err(l.error() == kENOENT ? refusal::kNoInode : l.error());
  auto format = s_.AccountFormat(acc);
  if (!format) return Err(format.error() == kENOENT ? refusal::kNoInode : format.error());
  for (const auto& b : blocks)
    if (b.data.size() > MaxStoredBlock(*format)) return Err(refusal::kBlockTooLong);
  auto a = s_.LoadFile(acc, inode);
  if (!a) return Err(a.error() == kENOENT ? refusal::kNoInode : a.error());
  return std::pair{*format, *a};
}

Out<void> PgBlocks::FinishBlocks(uint64_t acc, uint64_t inode, uint64_t size, uint64_t numBlks, int64_t delta,
                                 Time now) {
  auto r = s_.Db().Run(
      "UPDATE nodes SET size=$1::bigint, num_blks=$2::bigint, mtime_s=$3::bigint, mtime_ns=$4::integer, "
      "ctime_s=$3::bigint, ctime_ns=$4::integer WHERE inode=$5::bigint",
      size, numBlks, now.sec, now.nsec, inode);
  if (!r) return s_.RefusalOf(r.error());
  return s_.Charge(acc, delta);
}

Out<int64_t> PgBlocks::PutBlocks(uint64_t inode, std::span<const BlockIn> blocks, std::span<const Digest> hashes,
                                 ObjectChanges& oc) {
  if (blocks.empty()) return 0;
  auto& db = s_.Db();
  std::vector<std::string_view> pieces;
  pieces.reserve(blocks.size());
  for (const auto& b : blocks) pieces.push_back(b.data);
  auto ext = AppendData(inode, pieces, oc);
  if (!ext) return Err(ext.error());

  // A block given twice: the last one stays, the earlier copy is dead at once.
  std::unordered_map<uint64_t, size_t> last;
  for (size_t i = 0; i < blocks.size(); ++i) last[blocks[i].index] = i;
  std::map<uint64_t, uint64_t> dead;
  std::vector<size_t> kept;
  kept.reserve(last.size());
  int64_t delta = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (last[blocks[i].index] != i) {
      dead[(*ext)[i].obj] += (*ext)[i].len;
      continue;
    }
    kept.push_back(i);
    delta += static_cast<int64_t>(blocks[i].data.size());
  }
  std::string digests;
  digests.reserve(kept.size() * sizeof(Digest));
  for (size_t i : kept) {
    Digest h = hashes.empty() ? HashOf(blocks[i].data) : hashes[i];
    digests.append(reinterpret_cast<const char*>(h.data()), h.size());
  }
  std::span<const size_t> k(kept);
  // One statement for every index row of the change. The rows it replaces
  // are read in the same snapshot, before the upsert, and summed per
  // object: their bytes are dead where they were. Each is looked up by its
  // whole key (the LIMIT keeps the planner from turning the lookups into a
  // scan of the file's rows, which statistics of a table still growing
  // make look cheap and which costs a large file's whole index).
  auto old = db.Run(
      "WITH t AS (SELECT * FROM unnest($2::bigint[], $3::bigint[], $4::bigint[], $5::integer[]) "
      "WITH ORDINALITY AS t(idx, obj, pos, len, n)), "
      "old AS (SELECT o.obj, o.len FROM t, LATERAL (SELECT f.obj, f.len FROM file_blocks f "
      "WHERE f.inode=$1::bigint AND f.idx=t.idx LIMIT 1) o), "
      "ins AS (INSERT INTO file_blocks(inode, idx, obj, pos, len, hash) "
      "SELECT $1::bigint, t.idx, t.obj, t.pos, t.len, substring($6::bytea FROM (t.n::integer - 1) * 32 + 1 FOR 32) "
      "FROM t ON CONFLICT (inode, idx) DO UPDATE SET obj=excluded.obj, pos=excluded.pos, len=excluded.len, "
      "hash=excluded.hash) "
      "SELECT obj, SUM(len)::bigint FROM old GROUP BY obj",
      inode, IntArray(k, [&](size_t i) { return blocks[i].index; }),
      IntArray(k, [&](size_t i) { return (*ext)[i].obj; }), IntArray(k, [&](size_t i) { return (*ext)[i].pos; }),
      IntArray(k, [&](size_t i) { return (*ext)[i].len; }), AsBytes(std::string_view(digests)));
  if (!old) return s_.RefusalOf(old.error());
  for (int i = 0; i < old->Count(); ++i) {
    delta -= old->Int(i, 1);
    dead[old->UInt(i, 0)] += old->UInt(i, 1);
  }
  if (auto d = SettleDead(DeadBytes(dead.begin(), dead.end()), oc); !d) return Err(d.error());
  return delta;
}

// Appends the pieces to the file's last object, or to new ones where that is
// full (or is avoid), past the committed ends, and records the objects' new
// sizes. Answers where each piece went.
Out<std::vector<PgBlocks::Extent>> PgBlocks::AppendData(uint64_t inode, std::span<const std::string_view> pieces,
                                                        ObjectChanges& oc, uint64_t avoid) {
  auto& db = s_.Db();
  uint64_t obj = 0, end = 0;
  {
    auto q = db.Run("SELECT id, size FROM block_objects WHERE inode=$1::bigint ORDER BY id DESC LIMIT 1", inode);
    if (!q) return s_.RefusalOf(q.error());
    if (!q->Empty() && q->UInt(0, 0) != avoid && q->UInt(0, 1) < kObjectMax) {
      obj = q->UInt(0, 0);
      end = q->UInt(0, 1);
    }
  }
  std::vector<Extent> out;
  out.reserve(pieces.size());
  uint64_t start = end;
  size_t from = 0;
  // Writes pieces [from, to) at start of obj, then records its new size.
  auto flush = [&](size_t to) -> Out<void> {
    if (obj == 0 || to == from) return {};
    if (auto w = objects_->Write(ObjectName(obj), start, pieces.subspan(from, to - from)); !w) return Err(w.error());
    if (auto r = db.Run("UPDATE block_objects SET size=$1::bigint WHERE id=$2::bigint", end, obj); !r)
      return s_.RefusalOf(r.error());
    from = to;
    return {};
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (obj == 0 || (end > 0 && end + pieces[i].size() > kObjectMax)) {
      if (auto r = flush(i); !r) return Err(r.error());
      auto q = db.Run("INSERT INTO block_objects(inode) VALUES($1::bigint) RETURNING id", inode);
      if (!q) return s_.RefusalOf(q.error());
      obj = q->UInt(0, 0);
      oc.made.push_back(obj);
      start = end = 0;
    }
    out.push_back({obj, end, pieces[i].size()});
    end += pieces[i].size();
  }
  if (auto r = flush(pieces.size()); !r) return Err(r.error());
  return out;
}

// Adds bytes no block refers to any more to their objects; an object left
// with nothing alive loses its row, and goes once the change has committed.
Out<void> PgBlocks::SettleDead(const DeadBytes& dead, ObjectChanges& oc) {
  if (dead.empty()) return {};
  auto& db = s_.Db();
  using Item = std::pair<uint64_t, uint64_t>;
  std::span<const Item> d(dead);
  auto q = db.Run(
      "UPDATE block_objects b SET dead=b.dead+t.bytes FROM unnest($1::bigint[], $2::bigint[]) AS t(id, bytes) "
      "WHERE b.id=t.id RETURNING b.id, b.dead>=b.size",
      IntArray(d, [](const Item& x) { return x.first; }), IntArray(d, [](const Item& x) { return x.second; }));
  if (!q) return s_.RefusalOf(q.error());
  std::vector<uint64_t> gone;
  for (int i = 0; i < q->Count(); ++i) {
    if (q->Int(i, 1) == 0)
      wasted_ = true;
    else
      gone.push_back(q->UInt(i, 0));
  }
  if (gone.empty()) return {};
  if (auto r = db.Run("DELETE FROM block_objects WHERE id = ANY($1::bigint[])",
                      IntArray(std::span<const uint64_t>(gone), [](uint64_t v) { return v; }));
      !r)
    return s_.RefusalOf(r.error());
  oc.doomed.insert(oc.doomed.end(), gone.begin(), gone.end());
  return {};
}

Out<uint64_t> PgBlocks::DropFile(uint64_t inode, ObjectChanges& oc) {
  auto& db = s_.Db();
  auto objs = db.Run("DELETE FROM block_objects WHERE inode=$1::bigint RETURNING id", inode);
  if (!objs) return s_.RefusalOf(objs.error());
  for (int i = 0; i < objs->Count(); ++i) oc.doomed.push_back(objs->UInt(i, 0));
  auto bytes = db.Run(
      "WITH d AS (DELETE FROM file_blocks WHERE inode=$1::bigint RETURNING len) SELECT COALESCE(SUM(len), 0)::bigint "
      "FROM d",
      inode);
  if (!bytes) return s_.RefusalOf(bytes.error());
  return bytes->UInt(0, 0);
}

void PgBlocks::Settle(ObjectChanges& oc, bool committed, bool outcomeKnown) {
  auto remove = [&](const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids)
      if (auto r = objects_->Remove(ObjectName(id)); !r) VLOG("storage: removing block object {}: failed", id);
  };
  // Tries run again were rolled back for certain.
  remove(oc.garbage);
  if (committed)
    remove(oc.doomed);
  else if (outcomeKnown)
    remove(oc.made);
  oc = {};
}

// A change that left an object half dead may compact one of the file's
// objects: the most wasted one, which is at least as wasted as the file, so
// at most half an object is copied and the work a change adds stays bounded;
// the others follow with the file's next changes. A failure leaves
// everything as it was.
void PgBlocks::Compact(uint64_t acc, uint64_t inode) {
  ObjectChanges oc;
  auto r = s_.Transact([&]() -> Out<void> {
    oc.NewTry();
    return CompactOnce(acc, inode, oc);
  });
  Settle(oc, r);
}

Out<void> PgBlocks::CompactOnce(uint64_t acc, uint64_t inode, ObjectChanges& oc) {
  if (auto l = s_.LockAccount(acc); !l) return Err(l.error());
  auto& db = s_.Db();
  auto sums = db.Run(
      "SELECT COALESCE(SUM(size), 0)::bigint, COALESCE(SUM(dead), 0)::bigint FROM block_objects WHERE inode=$1::bigint",
      inode);
  if (!sums) return s_.RefusalOf(sums.error());
  if (!WorthCompacting(sums->UInt(0, 0), sums->UInt(0, 1))) return {};
  auto worst = db.Run("SELECT id FROM block_objects WHERE inode=$1::bigint ORDER BY dead DESC LIMIT 1", inode);
  if (!worst) return s_.RefusalOf(worst.error());
  if (worst->Empty()) return {};
  uint64_t obj = worst->UInt(0, 0);
  auto live = db.Run("SELECT idx, pos, len FROM file_blocks WHERE obj=$1::bigint ORDER BY pos", obj);
  if (!live) return s_.RefusalOf(live.error());
  std::string name = ObjectName(obj);
  std::vector<ObjectExtent> extents;
  for (int i = 0; i < live->Count(); ++i) {
    uint64_t pos = live->UInt(i, 1);
    auto len = static_cast<uint32_t>(live->Int(i, 2));
    if (!extents.empty() && extents.back().offset + extents.back().length == pos)
      extents.back().length += len;
    else
      extents.push_back({name, pos, len});
  }
  std::string data;
  if (auto r = objects_->Read(extents, data); !r) return Err(r.error());
  std::vector<std::string_view> pieces;
  std::vector<uint64_t> idxs;
  size_t at = 0;
  for (int i = 0; i < live->Count(); ++i) {
    auto len = static_cast<size_t>(live->Int(i, 2));
    pieces.emplace_back(data.data() + at, len);
    idxs.push_back(live->UInt(i, 0));
    at += len;
  }
  auto ext = AppendData(inode, pieces, oc, obj);
  if (!ext) return Err(ext.error());
  std::span<const Extent> e(*ext);
  auto r = db.Run(
      "UPDATE file_blocks f SET obj=t.obj, pos=t.pos FROM unnest($2::bigint[], $3::bigint[], $4::bigint[]) AS "
      "t(idx, obj, pos) WHERE f.inode=$1::bigint AND f.idx=t.idx AND f.obj=$5::bigint",
      inode, IntArray(std::span<const uint64_t>(idxs), [](uint64_t v) { return v; }),
      IntArray(e, [](const Extent& x) { return x.obj; }), IntArray(e, [](const Extent& x) { return x.pos; }), obj);
  if (!r) return s_.RefusalOf(r.error());
  if (auto d = db.Run("DELETE FROM block_objects WHERE id=$1::bigint", obj); !d) return s_.RefusalOf(d.error());
  oc.doomed.push_back(obj);
  return {};
}

// ---------------- reads ----------------

Out<void> PgBlocks::ReadBlocks(uint64_t acc, uint64_t inode, uint64_t first, uint64_t count, std::string& fuuid,
                               const BlockVisitor& visit) {
  auto& db = s_.Db();
  {
    auto q = db.Run("SELECT mode, fuuid FROM nodes WHERE inode=$1::bigint AND acc_id=$2::bigint", inode, acc);
    if (!q) return s_.RefusalOf(q.error());
    if (q->Empty()) return Err(kENOENT);
    if ((static_cast<uint32_t>(q->Int(0, 0)) & kTypeMask) == kTypeDir) return Err(kEISDIR);
    fuuid = q->Text(0, 1);
  }
  return VisitBlocks(inode, first, count, visit);
}

Out<void> PgBlocks::VisitBlocks(uint64_t inode, uint64_t first, uint64_t count, const BlockVisitor& visit) {
  auto& db = s_.Db();
  if (first >= kIndexLimit || count == 0) return {};
  uint64_t end = count >= kIndexLimit - first ? kIndexLimit : first + count;
  std::string data;
  std::vector<std::string> names;
  std::vector<ObjectExtent> extents;
  while (first < end) {
    DbOut<Rows> q;
    for (int attempt = 1;; ++attempt) {
      q = db.Run(
          "SELECT idx, obj, pos, len, hash FROM file_blocks WHERE inode=$1::bigint AND idx>=$2::bigint AND "
          "idx<$3::bigint ORDER BY idx LIMIT $4::bigint",
          inode, first, end, int64_t{kReadChunk});
      if (!q) return s_.RefusalOf(q.error());
      // Adjacent blocks of one object are read as one extent.
      std::vector<int> starts;  // the first row of each extent
      for (int i = 0; i < q->Count(); ++i)
        if (i == 0 || q->UInt(i - 1, 1) != q->UInt(i, 1) ||
            q->UInt(i - 1, 2) + static_cast<uint64_t>(q->Int(i - 1, 3)) != q->UInt(i, 2))
          starts.push_back(i);
      names.clear();
      for (int i : starts) names.push_back(ObjectName(q->UInt(i, 1)));
      extents.clear();
      for (size_t k = 0; k < starts.size(); ++k) {
        int stop = k + 1 < starts.size() ? starts[k + 1] : q->Count();
        uint32_t length = 0;
        for (int i = starts[k]; i < stop; ++i) length += static_cast<uint32_t>(q->Int(i, 3));
        extents.push_back({names[k], q->UInt(starts[k], 2), length});
      }
      if (extents.empty()) return {};
      auto r = objects_->Read(extents, data);
      if (r) break;
      if (r.error() != kEIO || attempt == kReadTries) {
        if (r.error() == kEIO) VLOG("storage: blocks of file {} from {}: data missing", inode, first);
        return Err(r.error());
      }
    }
    size_t at = 0;
    for (int i = 0; i < q->Count(); ++i) {
      auto len = static_cast<size_t>(q->Int(i, 3));
      Digest h{};
      auto hv = q->View(i, 4);
      std::copy_n(hv.data(), std::min(hv.size(), h.size()), h.begin());
      if (!visit(q->UInt(i, 0), std::string_view(data).substr(at, len), h)) return {};
      at += len;
    }
    if (q->Count() < kReadChunk) break;
    first = q->UInt(q->Count() - 1, 0) + 1;
  }
  return {};
}

// PostgreSQL commits durably (synchronous_commit on) and the object engine
// answers a write once it holds it durably, so every answered change is on
// disk already.
Out<void> PgBlocks::Sync(uint64_t acc, uint64_t inode) {
  if (auto a = s_.LoadAttr(acc, inode); !a) return Err(a.error() == kENOENT ? refusal::kNoInode : a.error());
  return {};
}

}  // namespace vornsrv::postgres
