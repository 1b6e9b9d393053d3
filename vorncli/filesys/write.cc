// Writing to an open file, and the calls that wait for what was written to
// reach the server: flush (close), fsync and release. The write-behind
// itself is the Writer's (writer.h).
#include "tovellib/log.h"
#include "tovellib/trace.h"
#include "vorncli/filesys/filesys.h"

namespace vorncli::filesys {

int FileSys::Write(const std::string& path, std::span<const char> buf, int64_t ofst, uint64_t fh) {
  int result = 0;
  auto tr = VTRACE(kTraceScope, path, ofst, fh);
  tr.Results(result);

  result = [&]() -> int {
    auto [f, found] = getFile(fh);
    if (!found) return -EIO;
    if (ofst < 0) return -EINVAL;
    if (buf.empty()) return 0;
    auto lock = sync(*f);
    return writer_.Write(*f, lock, fh, static_cast<uint64_t>(ofst), buf);
  }();
  return result;
}

int FileSys::pushAndSync(const std::string& path, uint64_t fh, bool durable) {
  auto [f, found] = getFile(fh);
  if (!found) return -EIO;
  auto lock = sync(*f);
  writer_.Drain(*f, lock, fh);
  // An error still latched here is answered, once; the blocks it refused
  // stay pending for the next push.
  if (int err = f->takePushErr()) return -err;
  if (!durable) return 0;
  if (auto synced = ftp_.Flush(fh); !synced) return -errnoOf(synced.error());
  return 0;
}

int FileSys::Flush(const std::string& path, uint64_t fh) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, fh);
  tr.Results(status);
  // close(2) answers what this answers: every byte written through the file
  // has been stored by the server once its pushes are answered. Making it
  // durable on the server's disk is fsync's (an answered change already
  // survives a crash of the server process). With nothing pending this sends
  // nothing.
  status = pushAndSync(path, fh, false);
  return status;
}

int FileSys::Fsync(const std::string& path, bool datasync, uint64_t fh) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, datasync, fh);
  tr.Results(status);
  // The server's Flush makes the file's data and attributes durable together,
  // so fdatasync costs the same as fsync.
  status = pushAndSync(path, fh, true);
  return status;
}

int FileSys::Release(const std::string& path, uint64_t fh) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, fh);
  tr.Results(status);

  // Blocks can still be pending here when they were written after the last
  // flush (pages of a memory mapping written back after close, for one), or
  // when the flush could not push them. They get one more push before the
  // opening is handed back. The host ignores this answer; what the last
  // opening still cannot push is dropped with a log line (release), while
  // other openings keep the blocks and the latched error for their own flush.
  int pushStatus = 0;
  if (auto [f, found] = getFile(fh); found) {
    auto lock = sync(*f);
    writer_.Drain(*f, lock, fh);
    if (f->wrBufLen() > 0) pushStatus = -(f->pushErr != 0 ? f->pushErr : EIO);
  }
  status = release(fh, false);
  if (pushStatus != 0 && status == 0) status = pushStatus;
  return status;
}

}  // namespace vorncli::filesys
