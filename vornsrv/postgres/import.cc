/*
 * Writes the rows of another store into PostgreSQL and reads back enough to check them.
 * OpenPostgresImport opens a backend and a store, holds the session's one connection and hands all
 * of it to a PgImport. The row methods bind their fields and go through Put, an upsert that
 * commits by itself, while a file's blocks go through PgBlocks in one transaction. Rows arrive
 * with their ids set, so Finish has to run after the last of them to move the sequences on.
 */
#include "vornsrv/postgres/import.h"

#include "tovellib/crypt/crypt.h"
#include "vornsrv/postgres/backend.h"
#include "vornsrv/postgres/store.h"

namespace vornsrv {
namespace postgres {
namespace {

// The view points into d without copying, so it must not outlive the digest; Params::Add makes the
// copy when the value is bound.
std::string_view View(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

template <class... A>
Params With(A&&... args) {
  // The comma fold runs left to right, so the order of the arguments is the order of the
  // placeholders: the first becomes $1.
  Params p;
  (p.Add(std::forward<A>(args)), ...);
  return p;
}

// Repeating a copy replaces each row under its key, but the upserts remove nothing: a row the
// source has lost since an earlier copy stays here.
class PgImport final : public StoreImport {
 public:
  // held: the connection of pg's session, for the whole copy (one user, one
  // connection: the statements below run on the session directly).
  PgImport(std::shared_ptr<Backend> backend, std::unique_ptr<Store> store, PgStore& pg, Session::Held held)
      : backend_(std::move(backend)), store_(std::move(store)), held_(std::move(held)), s_(pg.Sess()),
        blocks_(pg.Blocks()) {}

  Out<void> PutAccount(const AccountRow& r) override {
    auto p = With(r.id, AsBytes(r.email), AsBytes(r.nickname), r.quota, r.used, r.root, r.created,
                  Number(r.format));
    // An empty key check is stored as NULL, not as an empty bytea. Both branches add exactly one
    // value, which keeps it at $9, after the eight from With.
    if (r.keyCheck.empty())
      p.AddNull();
    else
      p.Add(AsBytes(r.keyCheck));
    return Put(
        "INSERT INTO accounts(id, email, nickname, quota, used, root, created, format, key_check) "
        "VALUES($1::bigint, $2::bytea, $3::bytea, $4::bigint, $5::bigint, $6::bigint, $7::bigint, $8::integer, "
        "$9::bytea) ON CONFLICT (id) DO UPDATE SET email=excluded.email, nickname=excluded.nickname, "
        "quota=excluded.quota, used=excluded.used, root=excluded.root, created=excluded.created, "
        "format=excluded.format, key_check=excluded.key_check",
        p);
  }

  Out<void> PutKey(const KeyRow& r) override {
    return Put(
        "INSERT INTO signing_keys(id, acc_id, public_key, label, created) "
        "VALUES($1::bigint, $2::bigint, $3::bytea, $4::bytea, $5::bigint) ON CONFLICT (id) DO UPDATE SET "
        "acc_id=excluded.acc_id, public_key=excluded.public_key, label=excluded.label, created=excluded.created",
        With(r.id, r.accId, AsBytes(r.publicKey), AsBytes(r.label), r.created));
  }

  Out<void> PutCode(const CodeRow& r) override {
    return Put(
        "INSERT INTO enrolment_codes(code_hash, acc_id, label, expires) "
        "VALUES($1::bytea, $2::bigint, $3::bytea, $4::bigint) ON CONFLICT (code_hash) DO UPDATE SET "
        "acc_id=excluded.acc_id, label=excluded.label, expires=excluded.expires",
        With(AsBytes(View(r.codeHash)), r.accId, AsBytes(r.label), r.expires));
  }

  Out<void> PutSignin(const SigninRow& r) override {
    return Put(
        "INSERT INTO used_signins(digest, expires) VALUES($1::bytea, $2::bigint) "
        "ON CONFLICT (digest) DO UPDATE SET expires=excluded.expires",
        With(AsBytes(View(r.digest)), r.expires));
  }

  Out<void> PutNode(const NodeRow& r) override {
    const Attr& a = r.attr;
    // With fills $1 to $16, so fuuid and the xattr count must follow in that order as $17 and $18;
    // an empty fuuid still takes its slot, as NULL. A new column means changing this list, the
    // placeholders and the update list together.
    auto p = With(a.inode, r.accId, r.parent, AsBytes(r.name), a.mode, a.flags, a.size, a.numBlks, a.atime.sec,
                  a.atime.nsec, a.mtime.sec, a.mtime.nsec, a.ctime.sec, a.ctime.nsec, a.btime.sec, a.btime.nsec);
    if (r.fuuid.empty())
      p.AddNull();
    else
      p.Add(AsBytes(r.fuuid));
    p.Add(a.xattrs);
    return Put(
        "INSERT INTO nodes(inode, acc_id, parent, name, mode, flags, size, num_blks, atime_s, atime_ns, mtime_s, "
        "mtime_ns, ctime_s, ctime_ns, btime_s, btime_ns, fuuid, xattr_count) VALUES($1::bigint, $2::bigint, "
        "$3::bigint, $4::bytea, $5::bigint, $6::bigint, $7::bigint, $8::bigint, $9::bigint, $10::integer, "
        "$11::bigint, $12::integer, $13::bigint, $14::integer, $15::bigint, $16::integer, $17::bytea, $18::integer) "
        "ON CONFLICT (inode) DO UPDATE SET acc_id=excluded.acc_id, parent=excluded.parent, name=excluded.name, "
        "mode=excluded.mode, flags=excluded.flags, size=excluded.size, num_blks=excluded.num_blks, "
        "atime_s=excluded.atime_s, atime_ns=excluded.atime_ns, mtime_s=excluded.mtime_s, mtime_ns=excluded.mtime_ns, "
        "ctime_s=excluded.ctime_s, ctime_ns=excluded.ctime_ns, btime_s=excluded.btime_s, btime_ns=excluded.btime_ns, "
        "fuuid=excluded.fuuid, xattr_count=excluded.xattr_count",
        p);
  }

  // The key is inode and name together, so files may share attribute names. nodes.xattr_count is
  // not touched here: it stays what PutNode was given.
  Out<void> PutXattr(const XattrRow& r) override {
    return Put(
        "INSERT INTO xattrs(inode, name, value) VALUES($1::bigint, $2::bytea, $3::bytea) "
        "ON CONFLICT (inode, name) DO UPDATE SET value=excluded.value",
        With(r.inode, AsBytes(r.name), AsBytes(r.value)));
  }

  // The file's blocks and objects are dropped and the given ones stored, in
  // one transaction: a copy cut short leaves the file as it was.
  Out<void> PutBlocks(uint64_t inode, std::span<const BlockRow> rows) override {
    std::vector<BlockIn> in;
    std::vector<Digest> hashes;
    in.reserve(rows.size());
    hashes.reserve(rows.size());
    // Entry i of both vectors comes from rows[i]. The digest is passed on as the source gave it,
    // not computed from the data.
    for (const auto& r : rows) {
      in.push_back({r.index, r.data});
      hashes.push_back(r.hash);
    }
    ObjectChanges oc;
    auto r = s_.Transact([&]() -> Out<void> {
      // Comes first in the lambda, so that if Transact runs it again, changes noted by the earlier
      // run are not taken for those of this one.
      oc.NewTry();
      // Dropping first also clears indexes the new rows do not cover: a file going from five
      // blocks to two is left with two.
      if (auto d = blocks_.DropFile(inode, oc); !d) return Err(d.error());
      if (auto p = blocks_.PutBlocks(inode, in, hashes, oc); !p) return Err(p.error());
      return {};
    });
    // Runs after the transaction has ended, on failure too; r tells which way it went.
    blocks_.Settle(oc, r);
    return r;
  }

  Out<std::vector<std::pair<uint64_t, Digest>>> ReadBackDigests(uint64_t inode) override {
    std::vector<std::pair<uint64_t, Digest>> out;
    auto r = blocks_.VisitBlocks(inode, 0, UINT64_MAX, [&](uint64_t idx, std::string_view data, const Digest&) {
      // The digest is made from the stored bytes, and the recorded one, the unnamed third
      // argument, is passed over. Data that differs from the source's therefore shows up even
      // where the recorded digest matches.
      out.emplace_back(idx, tovel::crypt::Sha256(tovel::crypt::AsBytes(data)));
      return true;
    });
    if (!r) return Err(r.error());
    return out;
  }

  Out<uint64_t> BlockCount(uint64_t inode) override {
    auto q = s_.Db().Run("SELECT COUNT(*) FROM file_blocks WHERE inode=$1::bigint", inode);
    if (!q) return s_.RefusalOf(q.error());
    return q->UInt(0, 0);
  }

  // Ids made after the copy come after every id it kept.
  Out<void> Finish() override {
    // Inserting explicit ids does not advance a sequence. With false as its third argument, setval
    // makes the given value the next one handed out: a highest id of 7 gives 8, an empty table 0 +
    // 1 = 1. Each statement stands alone, so a failure leaves the earlier sequences moved; running
    // them all again is fine.
    for (const char* sql : {
             "SELECT setval(pg_get_serial_sequence('accounts', 'id'), COALESCE(MAX(id), 0) + 1, false) FROM accounts",
             "SELECT setval(pg_get_serial_sequence('signing_keys', 'id'), COALESCE(MAX(id), 0) + 1, false) "
             "FROM signing_keys",
             "SELECT setval(pg_get_serial_sequence('nodes', 'inode'), COALESCE(MAX(inode), 0) + 1, false) FROM nodes",
             "SELECT setval(pg_get_serial_sequence('block_objects', 'id'), COALESCE(MAX(id), 0) + 1, false) "
             "FROM block_objects",
         })
      if (auto q = s_.Db().Exec(sql); !q) return s_.RefusalOf(q.error());
    return {};
  }

  Out<StoreCounts> Counts() override {
    // One statement, so all eight figures come from the same snapshot. The select list and the
    // column numbers below must stay in step. The cast keeps the byte sum a bigint whatever type
    // SUM gives, as results arrive in binary.
    auto q = s_.Db().Exec(
        "SELECT (SELECT COUNT(*) FROM accounts), (SELECT COUNT(*) FROM signing_keys), "
        "(SELECT COUNT(*) FROM enrolment_codes), (SELECT COUNT(*) FROM used_signins), (SELECT COUNT(*) FROM nodes), "
        "(SELECT COUNT(*) FROM xattrs), (SELECT COUNT(*) FROM file_blocks), "
        "(SELECT COALESCE(SUM(len), 0)::bigint FROM file_blocks)");
    if (!q) return s_.RefusalOf(q.error());
    StoreCounts c;
    c.accounts = q->UInt(0, 0);
    c.keys = q->UInt(0, 1);
    c.codes = q->UInt(0, 2);
    c.signins = q->UInt(0, 3);
    c.nodes = q->UInt(0, 4);
    c.xattrs = q->UInt(0, 5);
    c.blocks = q->UInt(0, 6);
    c.blockBytes = q->UInt(0, 7);
    return c;
  }

 private:
  // One upsert: a statement of its own, committed at once.
  Out<void> Put(std::string_view sql, const Params& p) {
    if (auto r = s_.Db().Exec(sql, p); !r) return s_.RefusalOf(r.error());
    return {};
  }

  // Members are destroyed in reverse order, so this reference to the backend is let go after the
  // store opened from it.
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<Store> store_;
  Session::Held held_;  // given back before store_ goes
  // Refers into the PgStore that store_ owns, as blocks_ does, so neither may be used once store_
  // is gone.
  Session& s_;
  PgBlocks& blocks_;
};

}  // namespace
}  // namespace postgres

tovel::Result<std::unique_ptr<StoreImport>> OpenPostgresImport(const StoreSettings& settings) {
  auto backend = OpenPostgresBackend(settings);
  if (!backend) return std::unexpected(backend.error());
  auto store = (*backend)->Open();
  if (!store) return std::unexpected(store.error());
  // pg stays valid when the store is moved below, since moving the unique_ptr hands over the same
  // object.
  auto* pg = dynamic_cast<postgres::PgStore*>(store->get());
  if (!pg) return tovel::Fail("the copy's target is not a PostgreSQL store");
  auto held = pg->Sess().Hold();
  if (!held) return std::unexpected(tovel::Error{"postgresql: no connection", held.error()});
  return std::make_unique<postgres::PgImport>(std::move(*backend), std::move(*store), *pg, std::move(*held));
}

}  // namespace vornsrv
