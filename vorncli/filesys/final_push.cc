// The end of the program: the final push of every written block, and the
// report of what never reached the server.
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "tovellib/log.h"
#include "vorncli/filesys/writer.h"

namespace vorncli::filesys {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A push that failed for want of a server is tried again after this pause: a
// link that fails every call at once (an outage longer than the reconnect
// wait) is not asked in a busy loop while the connection loop dials again.
constexpr auto kRetryPause = 500ms;
// The longest wait between two looks at stop().
constexpr auto kStopCheck = 100ms;

// A refusal that a retry within seconds would only meet again.
bool refusedForGood(int err) { return err == EDQUOT || err == ENOSPC; }

}  // namespace

bool Writer::PushAll(const std::function<Records()>& records, std::chrono::milliseconds patience,
                     const std::function<bool()>& stop) {
  // For each record: its failure count when this final push last started one
  // of its pushes; a count that has moved since means that push failed.
  std::unordered_map<FilePtr, uint64_t> failuresAtStart;
  std::unordered_set<FilePtr> refused;
  Steady::time_point retryAt{};
  auto lastProgress = Steady::now();
  uint64_t stored = 0;
  uint64_t ended = 0;
  {
    std::lock_guard lk(endedMu_);
    stored = pushesStored_;
    ended = pushesEnded_;
  }
  for (;;) {
    const auto now = Steady::now();
    const bool retryNow = now >= retryAt;
    bool busy = false;     // a push is under way
    bool waiting = false;  // a failed push waits for its retry
    bool retried = false;
    for (const auto& [inode, f] : records()) {
      std::unique_lock lock(f->mu);
      if (f->pushes.count > 0) {
        busy = true;
        continue;
      }
      if (f->wrBuf.empty() || refused.contains(f)) continue;
      auto seen = failuresAtStart.find(f);
      const bool failed = seen != failuresAtStart.end() && seen->second != f->pushes.failures;
      if (failed && refusedForGood(f->pushErr)) {
        refused.insert(f);
        continue;
      }
      if (failed && !retryNow) {
        waiting = true;
        continue;
      }
      failuresAtStart[f] = f->pushes.failures;
      startPush(*f, inode);
      busy = true;
      retried = retried || failed;
    }
    if (retried) retryAt = now + kRetryPause;
    if (!busy && !waiting) return refused.empty();
    if (stop && stop()) return false;

    std::unique_lock lk(endedMu_);
    if (pushesStored_ != stored) {
      stored = pushesStored_;
      lastProgress = now;
    }
    if (now - lastProgress >= patience) return false;
    auto until = std::min(now + kStopCheck, lastProgress + patience);
    if (!busy) until = std::min(until, retryAt);
    pushEnded_.wait_until(lk, until, [&] { return pushesEnded_ != ended; });
    ended = pushesEnded_;
  }
}

std::vector<UnpushedFile> Writer::TakeUnpushed(const Records& all, std::chrono::milliseconds wait) {
  const auto deadline = Steady::now() + wait;
  std::vector<UnpushedFile> out;
  for (const auto& [inode, f] : all) {
    std::unique_lock lock(f->mu);
    f->settled.wait_until(lock, deadline, [&] { return f->pushes.count == 0; });
    // Blocks of a push still under way count too, unless the buffer holds a
    // newer version of the same block.
    size_t blocks = f->wrBuf.size();
    for (const auto& [index, sent] : f->pushes.blocks) blocks += f->wrBuf.contains(index) ? 0 : 1;
    if (blocks == 0) continue;
    UnpushedFile u{inode, f->openedPath, blocks, f->pushErr};
    const int err = u.err != 0 ? u.err : EIO;
    if (u.path.empty()) {
      VLOG("inode {}: {} written blocks did not reach the server and are lost ({})", u.inode, u.blocks,
           std::error_code(err, std::generic_category()).message());
    } else {
      VLOG("inode {} ({}): {} written blocks did not reach the server and are lost ({})", u.inode, u.path,
           u.blocks, std::error_code(err, std::generic_category()).message());
    }
    f->wrBuf.clear();
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace vorncli::filesys
