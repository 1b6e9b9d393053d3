#include "vornsrv/postgres/objects_table.h"

#include <charconv>
#include <optional>

#include "tovellib/log.h"

namespace vornsrv::postgres {
namespace {

// The object_data key of an object named "b<hex id>".
std::optional<int64_t> IdOf(std::string_view name) {
  if (name.size() < 2 || name[0] != 'b') return std::nullopt;
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), id, 16);
  if (ec != std::errc() || end != name.data() + name.size() || id > uint64_t{INT64_MAX}) return std::nullopt;
  return static_cast<int64_t>(id);
}

class TableObjects : public ObjectStore {
 public:
  explicit TableObjects(Session& s) : s_(s) {}

  // Bytes past an object's committed size are never referred to, so the
  // rows at or past offset (a rolled back write leaves none, but a retried
  // one may) give way to the new row.
  Out<void> Write(std::string_view object, uint64_t offset, std::span<const std::string_view> pieces) override {
    auto id = IdOf(object);
    if (!id) return BadName(object);
    std::string data;
    size_t total = 0;
    for (auto p : pieces) total += p.size();
    data.reserve(total);
    for (auto p : pieces) data.append(p);
    auto& db = s_.Db();
    if (data.empty()) {
      if (auto r = db.Run("DELETE FROM object_data WHERE obj=$1::bigint AND pos>=$2::bigint", *id, offset); !r)
        return s_.RefusalOf(r.error());
      return {};
    }
    // One statement: the rows past offset go, the one at offset is replaced.
    if (auto r = db.Run("WITH gone AS (DELETE FROM object_data WHERE obj=$1::bigint AND pos>$2::bigint) "
                        "INSERT INTO object_data(obj, pos, data) VALUES($1::bigint, $2::bigint, $3::bytea) "
                        "ON CONFLICT (obj, pos) DO UPDATE SET data=excluded.data",
                        *id, offset, AsBytes(std::string_view(data)));
        !r)
      return s_.RefusalOf(r.error());
    return {};
  }

  Out<void> Read(std::span<const ObjectExtent> extents, std::string& out) override {
    out.clear();
    for (const auto& e : extents) {
      auto id = IdOf(e.object);
      if (!id) return BadName(e.object);
      uint64_t want = out.size() + e.length;
      // The rows that overlap the extent: the last one starting at or
      // before it, and those starting inside it; each cut to the extent.
      auto q = s_.Db().Run(
          "SELECT GREATEST(pos, $2::bigint), substring(data FROM (GREATEST($2::bigint - pos, 0) + 1)::integer "
          "FOR (LEAST(pos + length(data), $2::bigint + $3::bigint) - GREATEST(pos, $2::bigint))::integer) "
          "FROM object_data WHERE obj=$1::bigint AND pos < $2::bigint + $3::bigint AND pos >= COALESCE("
          "(SELECT MAX(pos) FROM object_data WHERE obj=$1::bigint AND pos <= $2::bigint), 0) ORDER BY pos",
          *id, e.offset, uint64_t{e.length});
      if (!q) return s_.RefusalOf(q.error());
      uint64_t at = e.offset;
      for (int i = 0; i < q->Count() && at < e.offset + e.length; ++i) {
        auto piece = q->View(i, 1);
        if (q->UInt(i, 0) != at || piece.empty()) break;  // a hole
        out.append(piece);
        at += piece.size();
      }
      if (out.size() != want) {
        VLOG("storage: block object {} is shorter than a read asks", e.object);
        return Err(kEIO);
      }
    }
    return {};
  }

  Out<void> Remove(std::string_view object) override {
    auto id = IdOf(object);
    if (!id) return BadName(object);
    if (auto r = s_.Db().Run("DELETE FROM object_data WHERE obj=$1::bigint", *id); !r) return s_.RefusalOf(r.error());
    return {};
  }

 private:
  std::unexpected<Code> BadName(std::string_view object) {
    VLOG("storage: no block object may be named {}", object);
    return Err(s_.Writing() ? refusal::kStorage : kEIO);
  }

  Session& s_;
};

}  // namespace

std::unique_ptr<ObjectStore> OpenTableObjects(Session& session) { return std::make_unique<TableObjects>(session); }

}  // namespace vornsrv::postgres
