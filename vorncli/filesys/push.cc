// Write-behind: pushing an open file's written blocks in the background
// (Writer::take, startPush), waiting for room and for answers, and the idle
// pusher's round over all open files.
//
// Order: a file has at most two pushes in flight, the second one sealed and
// sent while the server stores the first, and never one block in both: a
// block written again while its push is under way waits in the buffer for a
// later push. The carrier makes a push that starts while an earlier one of
// the file is unanswered follow it (tovelcli/write_order.h): the server
// applies it only if the earlier one was applied. So a refused push stops
// everything after it: its blocks go back into the buffer and go out again,
// with the later ones, in a push that starts only once nothing of the file
// is in flight, all or nothing, so that what the server holds of a file
// written from start to end stays a prefix of it. The writer does not wait
// for a push: it fills the buffer for the next one meanwhile, up to the
// file's window. Truncation, flush, fsync and release wait for every push
// of the file to be answered first.
//
// Errors: a failed push puts its blocks back into the buffer (unless a newer
// write replaced them) and latches its errno on the record; the next write,
// fsync, flush or close pushes again and answers the error when that fails
// too. Once everything written has been stored the latched error is moot and
// cleared.
#include <algorithm>
#include <utility>

#include "vorncli/filesys/content.h"
#include "vorncli/filesys/errors.h"
#include "vorncli/filesys/writer.h"

namespace vorncli::filesys {

namespace {

constexpr size_t kPushThreshold = 128;  // pending blocks beyond this are pushed
// The most blocks one push carries (2 MiB of plain bytes): well inside the
// largest frame, large enough that a round trip carries much.
constexpr size_t kMaxPushBlocks = 512;
// Pushes of one file in flight at once: two keep the connection and the
// server busy while the next push is sealed.
constexpr uint32_t kPushesInFlight = 2;

}  // namespace

void Writer::take(file_t& f, uint64_t inode, std::vector<FileBlock> blocks) {
  const size_t pending = f.wrBufLen();
  if (pending > 0 && (pending > kPushThreshold || f.wrBufDead(clock_()))) startPush(f, inode);
  for (FileBlock& b : blocks) {
    Block data = toBlock(std::move(b.data));
    if (f.rdBuf.Contains(b.offset)) f.rdBuf.Add(b.offset, data);
    f.wrBuf.insert_or_assign(b.offset, std::move(data));
  }
}

void Writer::startPush(file_t& f, uint64_t inode) {
  if (f.wrBuf.empty() || f.pushes.count >= kPushesInFlight) return;  // an answer starts the next one
  // What a failed push gave back goes out again only once nothing of the
  // file is in flight, as the first of a new chain.
  if (f.pushes.count > 0 && f.pushErr != 0) return;
  std::vector<uint64_t> order;
  order.reserve(f.wrBuf.size());
  for (const auto& [index, data] : f.wrBuf)
    if (!f.pushes.blocks.contains(index)) order.push_back(index);
  if (order.empty()) return;  // all of them wait for pushes under way
  std::sort(order.begin(), order.end());
  if (order.size() > kMaxPushBlocks) order.resize(kMaxPushBlocks);

  const uint64_t id = f.pushes.nextPush++;
  size_t bytes = 0;
  std::vector<FileBlock> push;
  push.reserve(order.size());
  for (uint64_t index : order) {
    auto it = f.wrBuf.find(index);
    Block data = std::move(it->second);
    f.wrBuf.erase(it);
    // The one copy of a block on its way out: the sealing layer seals it into
    // new bytes and leaves it as it is, while readers keep finding the plain
    // block here until the push is answered.
    push.push_back(FileBlock{index, *data});
    bytes += data->size();
    f.pushes.blocks.emplace(index, PushState::Sent{std::move(data), id});
  }
  if (f.wrBuf.empty()) f.wrBufDeadline = clock_() + kPushDelay;
  f.pushes.count += 1;
  f.pushes.bytes += bytes;
  budget_.Add(bytes);

  workers_.Post([this, self = f.shared_from_this(), inode, id, bytes, push = std::move(push)] {
    auto sent = ftp_.Write(inode, push);
    const int err = sent ? 0 : errnoOf(sent.error());
    {
      std::lock_guard lock(self->mu);
      pushAnswered(*self, inode, id, bytes, push, err);
    }
    budget_.Release(bytes);
    pushEnded(err == 0);
  });
}

void Writer::pushAnswered(file_t& f, uint64_t inode, uint64_t id, size_t bytes, const std::vector<FileBlock>& push,
                          int err) {
  PushState& ps = f.pushes;
  for (const FileBlock& b : push) {
    auto it = ps.blocks.find(b.offset);
    if (it == ps.blocks.end() || it->second.push != id) continue;
    if (err != 0) f.wrBuf.try_emplace(b.offset, std::move(it->second.data));
    ps.blocks.erase(it);
  }
  ps.count -= 1;
  ps.bytes -= std::min(ps.bytes, bytes);
  if (err != 0) {
    f.pushErr = err;
    ps.failures += 1;
    // The idle pusher tries again a push delay later, not at once.
    f.wrBufDeadline = clock_() + kPushDelay;
  } else if (f.wrBuf.empty() && ps.count == 0) {
    f.pushErr = 0;
  } else if (f.wrBuf.size() > kPushThreshold) {
    startPush(f, inode);  // what the writer filled meanwhile
  }
  f.settled.notify_all();
}

void Writer::pushEnded(bool stored) {
  {
    std::lock_guard lock(endedMu_);
    ++pushesEnded_;
    if (stored) ++pushesStored_;
  }
  pushEnded_.notify_all();
}

void Writer::waitForRoom(file_t& f, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (f.pushes.count > 0 && f.pushes.bytes + f.wrBuf.size() * kBlockSize >= windowBytes_) {
      f.settled.wait(lock);
      continue;
    }
    if (budget_.InFlight() >= budget_.Limit()) {
      // Other files' pushes free the room: wait without the file lock, so
      // that this file's own answers can be taken in meanwhile.
      lock.unlock();
      budget_.WaitForRoom();
      lock.lock();
      continue;
    }
    return;
  }
}

void Writer::Drain(file_t& f, std::unique_lock<std::mutex>& lock, uint64_t inode) {
  const uint64_t failedBefore = f.pushes.failures;
  for (;;) {
    const bool failed = f.pushes.failures != failedBefore;
    if (!failed && !f.wrBuf.empty()) startPush(f, inode);
    if (f.pushes.count == 0 && (failed || f.wrBuf.empty())) return;
    f.settled.wait(lock);
  }
}

void Writer::WaitForPushes(file_t& f, std::unique_lock<std::mutex>& lock) {
  f.settled.wait(lock, [&] { return f.pushes.count == 0; });
}

void Writer::PushIdle(const Records& open, TimePoint at) {
  for (const auto& [inode, f] : open) {
    std::unique_lock lock(f->mu, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    if (f->wrBufLen() == 0 || !f->wrBufDead(at)) continue;
    startPush(*f, inode);
  }
}

}  // namespace vorncli::filesys
