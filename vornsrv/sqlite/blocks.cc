#include "vornsrv/sqlite/blocks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "tovellib/log.h"
#include "vornsrv/compaction.h"
#include "vornsrv/sqlite/accounts.h"
#include "vornsrv/sqlite/nodes.h"
#include "vornsrv/sqlite/replies.h"
#include "vornsrv/sqlite/space.h"

namespace vornsrv::sqlite {
namespace {

Digest HashOf(std::string_view data) { return tovel::crypt::Sha256(tovel::crypt::AsBytes(data)); }

class SqliteBlocks final : public BlockStore {
 public:
  explicit SqliteBlocks(Connection& c) : c_(c) {}

  Out<uint64_t> Write(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks, Time now) override {
    auto r = WriteOnce(acc, inode, blocks, now);
    if (r && std::exchange(wasted_, false)) Compact(inode);
    return r;
  }

  Out<uint64_t> WriteOnce(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks, Time now) {
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    wasted_ = false;
    auto format = CheckedFormat(acc, blocks);
    if (!format) return Err(format.error());
    auto a = LoadFile(c_, acc, inode);
    if (!a) return Err(a.error() == kENOENT ? refusal::kNoInode : a.error());
    if (auto g = RoomForBlocks(blocks); !g) return Err(g.error());
    uint64_t size = a->size, numBlks = a->numBlks;
    for (const auto& b : blocks) {
      size = std::max(size, b.index * kBlockSize + PlainBytes(*format, b.data.size()));
      numBlks = std::max(numBlks, b.index + 1);
    }
    auto delta = PutBlocks(inode, blocks);
    if (!delta) return Err(delta.error());
    if (auto r = FinishBlocks(acc, inode, size, numBlks, *delta, now); !r) return Err(r.error());
    if (auto e = RecordExpected(c_, blocks.size()); !e) return Err(e.error());
    if (auto c = c_.CommitData(*tx, inode); !c) return Err(c.error());
    return blocks.size();
  }

  Out<void> ReadBlocks(uint64_t acc, uint64_t inode, uint64_t first, uint64_t count, std::string& fuuid,
                       const BlockVisitor& visit) override {
    Connection::ReadTx rt(c_);
    {
      Use q(c_.S("SELECT mode, fuuid FROM nodes WHERE inode=? AND acc_id=?"));
      q->Bind(1, I(inode)).Bind(2, I(acc));
      auto row = q->Step();
      if (!row) return c_.RefusalOf(row.error());
      if (!*row) return Err(kENOENT);
      if ((q->Int(0) & kTypeMask) == kTypeDir) return Err(kEISDIR);
      fuuid = q->BlobString(1);
    }
    constexpr uint64_t kLimit = uint64_t{1} << 62;  // keeps the bounds positive as SQLite integers
    if (first >= kLimit || count == 0) return {};
    uint64_t end = count >= kLimit - first ? kLimit : first + count;
    // Held from before the index is read until the data is: no segment file
    // that the index names goes meanwhile.
    std::shared_lock use(c_.Shared().segmentUse, std::defer_lock);
    std::optional<SegmentReader> reader;
    if (c_.Segmented()) {
      use.lock();
      // One file read for up to 64 blocks that were written together.
      reader.emplace(*c_.Shared().segments, static_cast<size_t>(std::min<uint64_t>(count, 64) * kLongestStoredBlock));
    }
    Use q(c_.S("SELECT idx, data, hash, seg, pos, len FROM file_blocks WHERE inode=? AND idx>=? AND idx<? ORDER BY idx"));
    q->Bind(1, I(inode)).Bind(2, I(first)).Bind(3, I(end));
    for (;;) {
      auto row = q->Step();
      if (!row) return c_.RefusalOf(row.error());
      if (!*row) break;
      std::string_view data = ColumnView(*q, 1);
      if (!q->IsNull(3)) {
        auto d = reader ? reader->Read(U(q->Int(3)), U(q->Int(4)), static_cast<uint32_t>(q->Int(5)))
                        : IoResult<std::string_view>(std::unexpected(ENOENT));
        if (!d) {
          VLOG("storage: block {} of file {}: {}", q->Int(0), inode, std::strerror(d.error()));
          return Err(kEIO);
        }
        data = *d;
      }
      if (!visit(U(q->Int(0)), data, ColumnDigest(*q, 2))) break;
    }
    return {};
  }

  Out<void> Truncate(uint64_t acc, uint64_t inode, uint64_t offset, std::span<const BlockIn> blocks,
                     uint64_t numBlks, uint64_t size, Time now) override {
    auto r = Connection::Freeing([&] { return TruncateOnce(acc, inode, offset, blocks, numBlks, size, now); });
    if (r && std::exchange(wasted_, false)) Compact(inode);
    return r;
  }

  Out<void> TruncateOnce(uint64_t acc, uint64_t inode, uint64_t offset, std::span<const BlockIn> blocks,
                         uint64_t numBlks, uint64_t size, Time now) {
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    wasted_ = false;
    if (auto format = CheckedFormat(acc, blocks); !format) return Err(format.error());
    auto a = LoadFile(c_, acc, inode);
    if (!a) return Err(a.error() == kENOENT ? refusal::kNoInode : a.error());
    if (!blocks.empty())
      if (auto g = RoomForBlocks(blocks); !g) return Err(g.error());
    int64_t delta = 0;
    {
      Use q(c_.S("SELECT COALESCE(SUM(COALESCE(len, length(data), 0)), 0) FROM file_blocks WHERE inode=? AND idx>=?"));
      q->Bind(1, I(inode)).Bind(2, I(offset));
      auto row = q->Step();
      if (!row) return c_.RefusalOf(row.error());
      delta -= q->Int(0);
    }
    std::map<uint64_t, uint64_t> dead;  // segment -> bytes cut away
    if (c_.Segmented()) {
      Use q(c_.S("SELECT seg, SUM(len) FROM file_blocks WHERE inode=? AND idx>=? AND seg IS NOT NULL GROUP BY seg"));
      q->Bind(1, I(inode)).Bind(2, I(offset));
      for (;;) {
        auto row = q->Step();
        if (!row) return c_.RefusalOf(row.error());
        if (!*row) break;
        dead[U(q->Int(0))] += U(q->Int(1));
      }
    }
    {
      Use q(c_.S("DELETE FROM file_blocks WHERE inode=? AND idx>=?"));
      q->Bind(1, I(inode)).Bind(2, I(offset));
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    }
    if (auto r = SettleDead(dead); !r) return Err(r.error());
    auto put = PutBlocks(inode, blocks);
    if (!put) return Err(put.error());
    delta += *put;
    if (auto r = FinishBlocks(acc, inode, size, numBlks, delta, now); !r) return Err(r.error());
    if (auto e = RecordExpected(c_, 0); !e) return e;
    return c_.CommitData(*tx, inode);
  }

  Out<void> Sync(uint64_t acc, uint64_t inode) override {
    if (auto a = LoadAttr(c_, acc, inode); !a) return Err(a.error() == kENOENT ? refusal::kNoInode : a.error());
    return c_.SyncFile(inode);
  }

 private:
  // The account's content format, which the blocks must fit (refusal::kBlockTooLong).
  Out<Format> CheckedFormat(uint64_t acc, std::span<const BlockIn> blocks) {
    auto format = AccountFormat(c_, acc);
    // No account: nowhere for the data to go.
    if (!format) return Err(format.error() == kENOENT ? refusal::kNoInode : format.error());
    for (const auto& b : blocks)
      if (b.data.size() > MaxStoredBlock(*format)) return Err(refusal::kBlockTooLong);
    return format;
  }

  // Room for storing blocks: their rows (about 64 to a page) and data in
  // segment files, or a page each inside the database.
  Out<void> RoomForBlocks(std::span<const BlockIn> blocks) {
    if (!c_.Segmented()) return Room(c_, blocks.size());
    uint64_t bytes = 0;
    for (const auto& b : blocks) bytes += b.data.size();
    return Room(c_, blocks.size() / 64 + 1, bytes);
  }

  // Where an appended piece went.
  struct Extent {
    uint64_t seg = 0, pos = 0, len = 0;
  };

  // Appends the pieces to the file's last segment, or to new ones where that
  // is full or is avoid, after the committed ends; records the segments' new
  // sizes. Answers where each piece went.
  Out<std::vector<Extent>> AppendData(uint64_t inode, std::span<const std::string_view> pieces, uint64_t avoid = 0) {
    uint64_t seg = 0, end = 0;
    {
      Use q(c_.S("SELECT id, size FROM block_segments WHERE inode=? ORDER BY id DESC LIMIT 1"));
      q->Bind(1, I(inode));
      auto row = q->Step();
      if (!row) return c_.RefusalOf(row.error());
      if (*row && U(q->Int(0)) != avoid && U(q->Int(1)) < kSegmentMax) {
        seg = U(q->Int(0));
        end = U(q->Int(1));
      }
    }
    std::vector<Extent> out;
    out.reserve(pieces.size());
    uint64_t start = end;
    size_t from = 0;
    // Writes pieces [from, to) at start of seg and records its new size.
    auto flush = [&](size_t to) -> Out<void> {
      if (seg == 0) return {};
      if (auto r = c_.Segments().appender.Append(seg, start, pieces.subspan(from, to - from)); !r) return c_.RefusalOfErrno(r.error());
      Use q(c_.S("UPDATE block_segments SET size=? WHERE id=?"));
      q->Bind(1, I(end)).Bind(2, I(seg));
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
      from = to;
      return {};
    };
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (seg == 0 || (end > 0 && end + pieces[i].size() > kSegmentMax)) {
        if (auto r = flush(i); !r) return Err(r.error());
        Use q(c_.S("INSERT INTO block_segments(inode) VALUES(?)"));
        q->Bind(1, I(inode));
        if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
        seg = U(c_.Database().LastInsertRowid());
        start = end = 0;
        c_.Segments().madeFile = true;
      }
      out.push_back({seg, end, pieces[i].size()});
      end += pieces[i].size();
    }
    if (auto r = flush(pieces.size()); !r) return Err(r.error());
    return out;
  }

  // Adds bytes that no block refers to any more to their segments; a
  // segment left with nothing alive loses its row, and its file goes after
  // the commit.
  Out<void> SettleDead(const std::map<uint64_t, uint64_t>& dead) {
    for (const auto& [seg, bytes] : dead) {
      bool empty = false;
      {
        Use q(c_.S("UPDATE block_segments SET dead=dead+? WHERE id=? RETURNING dead>=size"));
        q->Bind(1, I(bytes)).Bind(2, I(seg));
        auto row = q->Step();
        if (!row) return c_.RefusalOf(row.error());
        empty = *row && q->Int(0) != 0;
      }
      if (!empty) {
        wasted_ = true;
        continue;
      }
      Use q(c_.S("DELETE FROM block_segments WHERE id=?"));
      q->Bind(1, I(seg));
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
      c_.Segments().doomed.push_back(seg);
    }
    return {};
  }

  // Stores blocks of a file, replacing those of the same index; answers how
  // many bytes the account's use grew. The data goes to the file's segments
  // (in one write), the rows name where; a small file's stays in its rows
  // (StaysInline).
  Out<int64_t> PutBlocks(uint64_t inode, std::span<const BlockIn> blocks) {
    int64_t delta = 0;
    auto inlined = StaysInline(inode, blocks);
    if (!inlined) return Err(inlined.error());
    if (*inlined) {
      for (const auto& b : blocks) {
        auto d = PutBlock(inode, b);
        if (!d) return Err(d.error());
        delta += *d;
      }
      return delta;
    }
    std::vector<std::string_view> pieces;
    pieces.reserve(blocks.size());
    for (const auto& b : blocks) pieces.push_back(b.data);
    auto ext = AppendData(inode, pieces);
    if (!ext) return Err(ext.error());
    std::map<uint64_t, uint64_t> dead;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const BlockIn& b = blocks[i];
      {
        Use q(c_.S("SELECT COALESCE(len, length(data), 0), seg FROM file_blocks WHERE inode=? AND idx=?"));
        q->Bind(1, I(inode)).Bind(2, I(b.index));
        auto row = q->Step();
        if (!row) return c_.RefusalOf(row.error());
        if (*row) {
          delta -= q->Int(0);
          if (!q->IsNull(1)) dead[U(q->Int(1))] += U(q->Int(0));
        }
      }
      Digest h = HashOf(b.data);
      Use q(c_.S("INSERT INTO file_blocks(inode, idx, hash, data, seg, pos, len) VALUES(?,?,?,NULL,?,?,?) "
              "ON CONFLICT(inode, idx) DO UPDATE SET hash=excluded.hash, data=NULL, seg=excluded.seg, "
              "pos=excluded.pos, len=excluded.len"));
      q->Bind(1, I(inode)).Bind(2, I(b.index)).BindBlob(3, DigestView(h));
      q->Bind(4, I((*ext)[i].seg)).Bind(5, I((*ext)[i].pos)).Bind(6, I((*ext)[i].len));
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
      delta += static_cast<int64_t>(b.data.size());
    }
    if (auto r = SettleDead(dead); !r) return Err(r.error());
    return delta;
  }

  // Whether blocks go into the database rather than into segments: always
  // without segments, and with them for a small file, one that has no
  // segment yet and whose blocks all lie within its first kInlineBlocks.
  // Most files are small; making and removing one then touches no segment
  // file, and removing one has nothing to sync first. A file that grows
  // past that takes segments for its later blocks; the rows of either kind
  // are read, replaced and dropped alike.
  Out<bool> StaysInline(uint64_t inode, std::span<const BlockIn> blocks) {
    if (!c_.Segmented()) return true;
    constexpr uint64_t kInlineBlocks = 16;  // 64 KiB of plain bytes
    for (const auto& b : blocks)
      if (b.index >= kInlineBlocks) return false;
    Use q(c_.S("SELECT 1 FROM block_segments WHERE inode=? LIMIT 1"));
    q->Bind(1, I(inode));
    auto row = q->Step();
    if (!row) return c_.RefusalOf(row.error());
    return !*row;
  }

  // When the file's segments are worth it, moves the live blocks of the
  // most wasted one to its last segment and removes the old file. That one
  // is at least as wasted as the file, so at most half a segment is copied:
  // the work a request adds stays bounded; the others follow with the
  // file's next changes. A segment written over from start to end is gone
  // before it is copied (its file goes when nothing in it lives). The moved blocks may have been flushed
  // already, so their new copy and its directory entry are on disk before
  // the index names them. A failure leaves everything as it was.
  void Compact(uint64_t inode) {
    if (!c_.Segmented()) return;
    auto tx = c_.BeginWrite();
    if (!tx) return;
    {
      Use q(c_.S("SELECT COALESCE(SUM(size), 0), COALESCE(SUM(dead), 0) FROM block_segments WHERE inode=?"));
      q->Bind(1, I(inode));
      auto row = q->Step();
      if (!row || !*row || !WorthCompacting(U(q->Int(0)), U(q->Int(1)))) return;
    }
    uint64_t seg = 0;
    {
      Use q(c_.S("SELECT id FROM block_segments WHERE inode=? ORDER BY dead DESC LIMIT 1"));
      q->Bind(1, I(inode));
      auto row = q->Step();
      if (!row || !*row) return;
      seg = U(q->Int(0));
    }
    std::vector<uint64_t> idxs;
    std::vector<std::string> datas;
    uint64_t live = 0;
    {
      SegmentReader reader(*c_.Shared().segments, 64 * kLongestStoredBlock);
      Use q(c_.S("SELECT idx, pos, len FROM file_blocks WHERE seg=? ORDER BY pos"));
      q->Bind(1, I(seg));
      for (;;) {
        auto row = q->Step();
        if (!row) return;
        if (!*row) break;
        auto d = reader.Read(seg, U(q->Int(1)), static_cast<uint32_t>(q->Int(2)));
        if (!d) {
          VLOG("storage: compacting segment {}: {}", seg, std::strerror(d.error()));
          return;
        }
        idxs.push_back(U(q->Int(0)));
        datas.emplace_back(*d);
        live += d->size();
      }
    }
    if (!Room(c_, idxs.size() / 64 + 1, live)) return;  // stays until there is room
    std::vector<std::string_view> pieces(datas.begin(), datas.end());
    auto ext = AppendData(inode, pieces, seg);
    if (!ext) return;
    for (size_t i = 0; i < idxs.size(); ++i) {
      Use q(c_.S("UPDATE file_blocks SET seg=?, pos=? WHERE inode=? AND idx=?"));
      q->Bind(1, I((*ext)[i].seg)).Bind(2, I((*ext)[i].pos)).Bind(3, I(inode)).Bind(4, I(idxs[i]));
      if (auto r = q->Run(); !r) return;
    }
    {
      Use q(c_.S("DELETE FROM block_segments WHERE id=?"));
      q->Bind(1, I(seg));
      if (auto r = q->Run(); !r) return;
    }
    c_.Segments().doomed.push_back(seg);
    auto synced = c_.Segments().appender.SyncData();
    if (synced && c_.Segments().madeFile) synced = c_.Shared().segments->SyncDir();
    if (!synced) {
      VLOG("storage: compacting segment {}: {}", seg, std::strerror(synced.error()));
      return;
    }
    (void)c_.Commit(*tx);
  }

  // Stores one block inside the database; answers how many bytes the account's use grew.
  Out<int64_t> PutBlock(uint64_t inode, const BlockIn& b) {
    int64_t old = 0;
    {
      Use q(c_.S("SELECT COALESCE(length(data), 0) FROM file_blocks WHERE inode=? AND idx=?"));
      q->Bind(1, I(inode)).Bind(2, I(b.index));
      auto row = q->Step();
      if (!row) return c_.RefusalOf(row.error());
      if (*row) old = q->Int(0);
    }
    Digest h = HashOf(b.data);
    Use q(c_.S("INSERT INTO file_blocks(inode, idx, hash, data) VALUES(?,?,?,?) ON CONFLICT(inode, idx) DO UPDATE SET "
            "hash=excluded.hash, data=excluded.data"));
    q->Bind(1, I(inode)).Bind(2, I(b.index)).BindBlob(3, DigestView(h)).BindBlob(4, b.data);
    if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    return static_cast<int64_t>(b.data.size()) - old;
  }

  // Sets the file's size and block count, charges the account and checks its quota.
  Out<void> FinishBlocks(uint64_t acc, uint64_t inode, uint64_t size, uint64_t numBlks, int64_t delta, Time now) {
    {
      Use q(c_.S("UPDATE nodes SET size=?, num_blks=?, mtime_s=?, mtime_ns=?, ctime_s=?, ctime_ns=? WHERE inode=?"));
      q->Bind(1, I(size)).Bind(2, I(numBlks)).Bind(3, now.sec).Bind(4, now.nsec).Bind(5, now.sec).Bind(6, now.nsec);
      q->Bind(7, I(inode));
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    }
    return Charge(c_, acc, delta);
  }


  Connection& c_;
  bool wasted_ = false;  // the last change left dead bytes in a segment that stays (Compact may be worth it)
};

}  // namespace

std::unique_ptr<BlockStore> NewBlocks(Connection& c) { return std::make_unique<SqliteBlocks>(c); }

Out<int64_t> DropBlocks(Connection& c, uint64_t inode) {
  if (c.Segmented()) {
    Use q(c.S("DELETE FROM block_segments WHERE inode=? RETURNING id"));
    q->Bind(1, I(inode));
    for (;;) {
      auto row = q->Step();
      if (!row) return c.RefusalOf(row.error());
      if (!*row) break;
      c.Segments().doomed.push_back(U(q->Int(0)));
    }
  }
  int64_t bytes = 0;
  Use q(c.S("DELETE FROM file_blocks WHERE inode=? RETURNING COALESCE(len, length(data), 0)"));
  q->Bind(1, I(inode));
  for (;;) {
    auto row = q->Step();
    if (!row) return c.RefusalOf(row.error());
    if (!*row) break;
    bytes += q->Int(0);
  }
  return bytes;
}

// Once per process and database: makes the segment directory and cuts
// what an interrupted change left in it (block_segments.h). Inside a write
// transaction, so that no change of another process (whose appends and
// commit all happen inside its own) is halfway meanwhile.
tovel::Result<void> RecoverSegments(Connection& c) {
  std::lock_guard lock(c.Shared().writeMutex);
  if (!c.Segmented() || c.Shared().segmentsRecovered) return {};
  const SegmentDir& dir = *c.Shared().segments;
  auto fail = [&](int err) { return tovel::Fail("segments " + dir.Path() + ": " + std::strerror(err)); };
  if (auto r = dir.Make(); !r) return fail(r.error());
  auto tx = Transaction::Begin(c.Database(), "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  auto found = dir.List();
  if (!found) return fail(found.error());
  if (!found->empty()) {
    // An earlier process may have left blocks, and the commits that
    // removed segments, in the page cache only: on disk before anything
    // is removed, and before the first Sync may skip a file.
    if (auto r = dir.SyncAll(); !r) return fail(r.error());
    std::unordered_map<uint64_t, uint64_t> committed;
    auto q = c.Database().Prepare("SELECT id, size FROM block_segments");
    if (!q) return std::unexpected(q.error());
    for (;;) {
      auto row = q->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      committed[U(q->Int(0))] = U(q->Int(1));
    }
    if (auto r = dir.Recover(*found, committed); !r) return fail(r.error());
  }
  c.Shared().segmentsRecovered = true;
  return tx->Commit();
}

}  // namespace vornsrv::sqlite
