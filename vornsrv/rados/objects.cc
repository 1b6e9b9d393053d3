/*
 * Keeps objects in a RADOS pool through librados's C interface. OpenRadosObjects parses the
 * setting, connects once and hands the connection to a RadosBackend, whose Open gives each store
 * an I/O context of its own on it. Write and Remove are single blocking calls, while Read issues
 * one asynchronous operation per object and then awaits them. During requests ErrorCode turns
 * librados's negative errno values into codes; failures while opening become error texts.
 */
#include "vornsrv/rados/objects.h"

#include <rados/librados.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "vornsrv/rados/errors.h"
#include "vornsrv/rados/handles.h"

namespace vornsrv {
namespace {

using rados::Cluster;
using rados::Completion;
using rados::ErrorCode;
using rados::Ioctx;
using rados::ReadOp;
using rados::WriteOp;

// Bounds on how long librados waits for the cluster, where the configuration
// leaves librados's own (no limit for operations, 300 s for the connection).
struct Timeout {
  const char* key;
  // Compared as text with what librados reports, so a file that sets this very value is overridden
  // as well.
  const char* unset;
  const char* ours;
};
// With these a call to a cluster that does not answer ends after ten seconds with ETIMEDOUT, which
// ErrorCode makes kUnavailable.
constexpr Timeout kTimeouts[] = {
    {"rados_osd_op_timeout", "0", "10"},
    {"rados_mon_op_timeout", "0", "10"},
    {"client_mount_timeout", "300", "10"},
};

// The connection to the cluster, shared by the process's stores (librados's
// cluster handle is safe to use from many threads).
struct Connection {
  // Shut down when the last backend or store sharing the Connection is gone.
  Cluster cluster;
  RadosTarget target;
};

// A store without an I/O context still exists and answers with broken_, so callers of Open need no
// null check. Only a Read of no bytes succeeds on it.
class RadosStore : public ObjectStore {
 public:
  RadosStore(std::shared_ptr<const Connection> conn, Ioctx io, Code broken)
      : conn_(std::move(conn)), io_(std::move(io)), broken_(broken) {}

  // The pieces go back to back from offset in one operation, which RADOS applies whole or not at
  // all: pieces of 16 and 4096 bytes at offset 100 start at 100 and 116.
  Out<void> Write(std::string_view object, uint64_t offset, std::span<const std::string_view> pieces) override {
    if (!io_) return Err(broken_);
    WriteOp op(rados_create_write_op());
    if (!op) return Err(refusal::kStorage);
    uint64_t at = offset;
    for (std::string_view p : pieces) {
      if (p.empty()) continue;
      rados_write_op_write(op.get(), p.data(), p.size(), at);
      at += p.size();
    }
    // Nothing was written, so the operation would have no step and make no object. The idempotent
    // create leaves an existing object as it is.
    if (at == offset) rados_write_op_create(op.get(), LIBRADOS_CREATE_IDEMPOTENT, nullptr);
    // FULL_TRY: a full pool answers ENOSPC/EDQUOT instead of holding the
    // write until the op timeout.
    std::string oid(object);
    int r = rados_write_op_operate(op.get(), io_.get(), oid.c_str(), nullptr, LIBRADOS_OPERATION_FULL_TRY);
    if (r < 0) return Err(ErrorCode(r, refusal::kStorage));
    return {};
  }

  // Each extent fills its own slice of out, in the order given. After an error out may hold part
  // of the data.
  Out<void> Read(std::span<const ObjectExtent> extents, std::string& out) override {
    size_t total = 0;
    for (const ObjectExtent& e : extents) total += e.length;
    // Sized once, before librados gets pointers into it: a later resize could move the buffer
    // under a read in flight.
    out.resize(total);
    if (total == 0) return {};
    if (!io_) return Err(broken_);

    // One read op per object holding all its extents, all issued before
    // any is awaited: one round trip for the whole request.
    struct Part {
      size_t bytes = 0;
      int rval = 0;
      uint32_t want = 0;
    };
    struct Pending {
      std::string oid;
      ReadOp op;
      Completion done;
      bool issued = false;
    };
    // Sized up front for the same reason: librados writes bytes and rval through pointers into
    // this vector.
    std::vector<Part> parts(extents.size());
    std::vector<Pending> pending;
    // For each extent the index of its object in pending: extents of objects A, B, A give 0, 1, 0
    // and two operations.
    std::vector<size_t> objectOf(extents.size());
    for (size_t i = 0; i < extents.size(); ++i) {
      size_t k = 0;
      while (k < pending.size() && pending[k].oid != extents[i].object) ++k;
      if (k == pending.size()) {
        pending.push_back({std::string(extents[i].object), ReadOp(rados_create_read_op()), nullptr, false});
        // Returning at once is fine here, as no read has been issued yet.
        if (!pending.back().op) return Err(kEIO);
      }
      objectOf[i] = k;
    }
    size_t pos = 0;
    for (size_t i = 0; i < extents.size(); ++i) {
      const ObjectExtent& e = extents[i];
      parts[i].want = e.length;
      // A zero length would read the whole object: skip it.
      if (e.length != 0) {
        rados_read_op_read(pending[objectOf[i]].op.get(), e.offset, e.length, out.data() + pos, &parts[i].bytes,
                           &parts[i].rval);
      }
      // Lengths of 100, 0 and 50 start at 0, 100 and 100.
      pos += e.length;
    }

    Code failed = kOk;
    for (Pending& p : pending) {
      rados_completion_t c = nullptr;
      if (rados_aio_create_completion2(nullptr, nullptr, &c) < 0) {
        // Leaves the loop but not the function: the reads issued before this one still have to be
        // awaited below.
        failed = kEIO;
        break;
      }
      p.done.reset(c);
      int r = rados_aio_read_op_operate(p.op.get(), io_.get(), c, p.oid.c_str(), 0);
      if (r < 0) {
        failed = ErrorCode(r, kEIO);
        break;
      }
      p.issued = true;
    }
    // Every issued read is awaited, even after a failure: they write into out.
    for (Pending& p : pending) {
      // A completion whose read was never issued would never complete, and waiting on it would
      // hang.
      if (!p.issued) continue;
      rados_aio_wait_for_complete(p.done.get());
      int r = rados_aio_get_return_value(p.done.get());
      // A missing object is ENOENT: a block the index names is gone.
      if (r < 0 && failed == kOk) failed = ErrorCode(r, kEIO);
    }
    if (failed != kOk) return Err(failed);
    // Each extent has its own result and byte count besides the operation's: 4000 bytes for an
    // extent of 4112 is an error, not a short answer.
    for (const Part& p : parts) {
      if (p.want == 0) continue;
      if (p.rval < 0) return Err(ErrorCode(p.rval, kEIO));
      if (p.bytes != p.want) return Err(kEIO);  // the object ends before the extent does
    }
    return {};
  }

  Out<void> Remove(std::string_view object) override {
    if (!io_) return Err(broken_);
    // librados takes a NUL-terminated name, which a string_view does not promise.
    std::string oid(object);
    int r = rados_remove(io_.get(), oid.c_str());
    // An object already gone counts as removed, so a Remove can be repeated.
    if (r < 0 && r != -ENOENT) return Err(ErrorCode(r, refusal::kStorage));
    return {};
  }

 private:
  std::shared_ptr<const Connection> conn_;  // outlives io_ (declared first)
  Ioctx io_;
  Code broken_;  // the answer of every call when io_ could not be made
};

class RadosBackend : public ObjectBackend {
 public:
  explicit RadosBackend(std::shared_ptr<const Connection> conn) : conn_(std::move(conn)) {}

  std::unique_ptr<ObjectStore> Open() override {
    rados_ioctx_t io = nullptr;
    int r = rados_ioctx_create(conn_->cluster.get(), conn_->target.pool.c_str(), &io);
    // The failure is kept in the store and answers its later calls. A pool that has vanished since
    // the start (ENOENT) gives kUnavailable.
    if (r < 0) return std::make_unique<RadosStore>(conn_, nullptr, ErrorCode(r, refusal::kUnavailable));
    Ioctx owned(io);
    // Holds for this context only; an empty name is the default namespace.
    rados_ioctx_set_namespace(io, conn_->target.ns.c_str());
    return std::make_unique<RadosStore>(conn_, std::move(owned), kOk);
  }

 private:
  std::shared_ptr<const Connection> conn_;
};

// Takes the negative errno that librados returns. The text is copied at once, since strerror may
// reuse its buffer.
std::string ErrnoText(int err) { return std::strerror(-err); }

}  // namespace

// The first slash divides: "rados:p/a/b" is pool p with namespace a/b, and "rados:p" has an empty
// namespace. "rados:p/" and "rados:/a" are refused.
tovel::Result<RadosTarget> ParseRadosBlocks(std::string_view blocks) {
  constexpr std::string_view kScheme = "rados:";
  if (!blocks.starts_with(kScheme)) return tovel::Fail(fmt::format("blocks: not rados:POOL[/NAMESPACE]: {}", blocks));
  std::string_view rest = blocks.substr(kScheme.size());
  RadosTarget t;
  size_t slash = rest.find('/');
  t.pool = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) {
    t.ns = std::string(rest.substr(slash + 1));
    if (t.ns.empty()) return tovel::Fail(fmt::format("blocks: empty RADOS namespace after '/': {}", blocks));
  }
  if (t.pool.empty()) return tovel::Fail(fmt::format("blocks: no RADOS pool named: {}", blocks));
  for (std::string_view s : {std::string_view(t.pool), std::string_view(t.ns)}) {
    for (char ch : s) {
      // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
      // negative and pass for control characters.
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
        return tovel::Fail("blocks: a control character in the RADOS pool or namespace");
    }
  }
  return t;
}

// The order is fixed: make the client, read the file, fill in the timeouts, connect, look up the
// pool. A failed connection or lookup carries kUnavailable, unlike a faulty setting or a pool that
// does not exist.
tovel::Result<std::shared_ptr<ObjectBackend>> OpenRadosObjects(const StoreSettings& settings) {
  auto target = ParseRadosBlocks(settings.blocks);
  if (!target) return std::unexpected(target.error());
  std::string user = settings.cephUser.empty() ? "client.admin" : settings.cephUser;
  std::string where = settings.cephConf.empty() ? "the default Ceph configuration" : settings.cephConf;

  rados_t raw = nullptr;
  int r = rados_create2(&raw, "ceph", user.c_str(), 0);
  if (r < 0) return tovel::Fail(fmt::format("rados: cannot make a client as {}: {}", user, ErrnoText(r)));
  // From here the handle has an owner, so each early return below shuts it down.
  auto conn = std::make_shared<Connection>(Connection{Cluster(raw), std::move(*target)});
  rados_t cluster = conn->cluster.get();
  // A null path makes librados search its default places.
  r = rados_conf_read_file(cluster, settings.cephConf.empty() ? nullptr : settings.cephConf.c_str());
  if (r < 0) return tovel::Fail(fmt::format("rados: cannot read {}: {}", where, ErrnoText(r)));
  // Set after the file (a set value would outrank the file's).
  for (const Timeout& t : kTimeouts) {
    char value[32] = "";
    // A value too long for the buffer makes rados_conf_get fail and so counts as configured.
    if (rados_conf_get(cluster, t.key, value, sizeof value) == 0 && std::string_view(value) == t.unset)
      rados_conf_set(cluster, t.key, t.ours);
  }
  r = rados_connect(cluster);
  if (r < 0) {
    return std::unexpected(tovel::Error(
        fmt::format("rados: cannot connect to the cluster of {} as {}: {}", where, user, ErrnoText(r)),
        refusal::kUnavailable));
  }
  // The result is a pool id or a negative errno, hence the signed 64 bits.
  int64_t id = rados_pool_lookup(cluster, conn->target.pool.c_str());
  if (id == -ENOENT) return tovel::Fail(fmt::format("rados: no pool named {}", conn->target.pool));
  if (id < 0) {
    return std::unexpected(tovel::Error(
        fmt::format("rados: cannot look up pool {}: {}", conn->target.pool, ErrnoText(static_cast<int>(id))),
        refusal::kUnavailable));
  }
  return std::make_shared<RadosBackend>(std::move(conn));
}

}  // namespace vornsrv
