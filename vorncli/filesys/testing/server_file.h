// Test fixture for the file-contents operations: a FakeRemote wired to one
// in-memory server file (inode 7 at "/f") that answers reads from its blocks and
// applies writes and truncations, while FakeRemote records every request.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tovellib/utils.h"
#include "vorncli/filesys/content.h"
#include "vorncli/filesys/testing/fake_remote.h"
#include "vorncli/filesys/filesys.h"

namespace vorncli::filesys::testing {

constexpr uint64_t kInode = 7;
inline const std::string kPath = "/f";

// The byte a test file holds at position pos: varies with the offset, so a byte
// taken from the wrong place shows.
inline char patternByte(uint64_t pos) { return static_cast<char>('!' + (pos * 7 + pos / 4096) % 90); }

inline std::string patternBytes(uint64_t from, uint64_t n) {
  std::string out(n, '\0');
  for (uint64_t i = 0; i < n; ++i) out[i] = patternByte(from + i);
  return out;
}

// The server's view of one file.
struct ServerFile {
  std::map<uint64_t, std::string> blocks;
  uint64_t size = 0;
  uint64_t numBlks = 0;
  int64_t mtime = 0;  // seconds, as GetStat reports them

  // A file of size bytes, every block held, filled with the pattern.
  void fill(uint64_t n) {
    blocks.clear();
    size = n;
    numBlks = BlockCount(n);
    for (uint64_t b = 0; b < numBlks; ++b) {
      blocks[b] = patternBytes(b * kBlockSize, std::min(kBlockSize, n - b * kBlockSize));
    }
  }

  // The server's blocks in [first, first + count), ascending, holes left out.
  std::vector<FileBlock> range(uint64_t first, uint64_t count) const {
    std::vector<FileBlock> out;
    for (auto it = blocks.lower_bound(first); it != blocks.end() && it->first < first + count; ++it) {
      out.push_back(FileBlock{it->first, it->second});
    }
    return out;
  }

  // The file's bytes as the server holds them, holes as zeros.
  std::string contents() const {
    std::string out(size, '\0');
    for (const auto& [b, data] : blocks) {
      const uint64_t at = b * kBlockSize;
      if (at >= size) continue;
      const uint64_t n = std::min<uint64_t>(data.size(), size - at);
      std::copy(data.begin(), data.begin() + static_cast<ptrdiff_t>(n), out.begin() + static_cast<ptrdiff_t>(at));
    }
    return out;
  }
};

// Waits until every push of the record has been answered.
inline void settleRecord(file_t& f) {
  std::unique_lock lock(f.mu);
  f.settled.wait(lock, [&] { return f.pushes.count == 0; });
}

// No idle pusher: these tests decide when pushes happen.
inline FileSysOptions withoutIdlePusher() {
  FileSysOptions options;
  options.idleCheck = std::chrono::milliseconds(0);
  return options;
}

class ContentTest : public ::testing::Test {
 protected:
  explicit ContentTest(FileSysOptions options = withoutIdlePusher()) : fs(remote, std::move(options)) {
    remote.onOpenNode = [](const std::string&, bool) { return tovelcli::OpenReply{0, kInode}; };
    remote.onGetStat = [this](const std::string&, uint64_t) {
      std::lock_guard lk(serverMu);
      proto::Stat st;
      st.set_inode(kInode);
      st.set_mode(0x8000 | 0644);
      st.set_size(server.size);
      st.set_numblks(server.numBlks);
      st.mutable_mtime()->set_seconds(server.mtime);
      return tovelcli::StatReply{0, st};
    };
    auto serve = [this](uint64_t, uint64_t first, uint64_t count) {
      std::lock_guard lk(serverMu);
      return server.range(first, count);
    };
    remote.onRead = serve;
    remote.onCachedRead = serve;
    // Pushes arrive on the file system's background threads.
    remote.onWrite = [this](uint64_t, const std::vector<FileBlock>& blocks) -> tovel::Result<uint64_t> {
      std::lock_guard lk(serverMu);
      written.push_back(blocks);
      for (const auto& b : blocks) {
        server.blocks[b.offset] = b.data;
        const uint64_t end = b.offset * kBlockSize + b.data.size();
        if (end > server.size) server.size = end;
      }
      server.numBlks = BlockCount(server.size);
      return blocks.size();
    };
    remote.onTruncate = [this](uint64_t, uint64_t offset, const std::vector<FileBlock>& blocks, uint64_t numBlks,
                               uint64_t size) -> tovel::Result<void> {
      std::lock_guard lk(serverMu);
      truncated.push_back(blocks);
      server.blocks.erase(server.blocks.lower_bound(offset), server.blocks.end());
      for (const auto& b : blocks) server.blocks[b.offset] = b.data;
      server.numBlks = numBlks;
      server.size = size;
      return {};
    };
  }

  // Opens "/f" and forgets the requests that took.
  void openFile() {
    auto [status, handle] = fs.Open(kPath, 0);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(handle, kInode);
    remote.ClearCalls();
  }

  FilePtr record() { return fs.getFile(kInode).first; }

  // Waits until every push of the open file has been answered.
  void settle() {
    if (FilePtr f = record()) settleRecord(*f);
  }

  // Keeps pushes from happening because a second has passed.
  void neverOverdue() { record()->wrBufDeadline = std::chrono::steady_clock::now() + std::chrono::hours(1); }

  // The requests made, each as "Method arg arg ...".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : remote.Calls()) {
      std::string line = c.method;
      for (const auto& a : c.args) line += " " + a;
      out.push_back(line);
    }
    return out;
  }

  std::string read(int64_t ofst, size_t len, int* n = nullptr) {
    std::string buf(len, '\xee');
    int got = fs.Read(kPath, buf, ofst, kInode);
    if (n) *n = got;
    return got >= 0 ? buf.substr(0, got) : std::string();
  }

  int write(int64_t ofst, const std::string& data) { return fs.Write(kPath, data, ofst, kInode); }

  FakeRemote remote;
  std::mutex serverMu;  // guards server, written and truncated against the pushes
  ServerFile server;
  std::vector<std::vector<FileBlock>> written;    // blocks of every Write request
  std::vector<std::vector<FileBlock>> truncated;  // blocks of every Truncate request
  FileSys fs;  // last: an idle pusher stops before what its pushes use goes away
};

}  // namespace vorncli::filesys::testing
