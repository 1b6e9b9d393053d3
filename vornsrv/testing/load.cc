/*
 * Writes patterned blocks until a call fails, then compares what the server holds with what it had
 * answered. WriteUntilCut records a change in Answered only after its successful reply, and
 * ExpectAnswered recomputes nothing: it reads back exactly those records. The mutex in Answered
 * lets several writers share one record; ExpectAnswered takes no lock, so the writers must have
 * finished.
 */
#include "vornsrv/testing/load.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "vornsrv/codes.h"

namespace vornsrv::testing {

std::string LoadBlock(int t, uint64_t file, uint64_t block) {
  std::string s(4112, '\0');
  // The cast keeps the low eight bits: writer 1, file 2, block 3 starts at 7 + 26 + 9 = 42 and
  // counts up, wrapping after 255.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(t * 7 + file * 13 + block * 3 + i);
  return s;
}

void WriteUntilCut(Client& c, int t, Answered& out, const std::string& prefix) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to a killed server fails; it must not end the test
  for (uint64_t f = 0;; ++f) {
    std::string path = "/t" + prefix + std::to_string(t) + "-" + std::to_string(f);
    proto::NewNode n;
    n.set_path(path);
    n.set_mode(0x81a4);
    proto::NewNodeRes nr;
    if (c.Call(n, nr) != kOk) return;
    {
      std::lock_guard lock(out.mu);
      out.files[path] = nr.inode();
    }
    // Replies are matched by request id, so they may come in any order; the request with r = 2
    // maps to 8 and covers blocks 8 to 11.
    std::map<uint64_t, uint64_t> sent;  // request id -> first block
    for (uint64_t r = 0; r < 4; ++r) {
      proto::Write w;
      w.set_inode(nr.inode());
      for (uint64_t k = 0; k < 4; ++k) {
        auto* b = w.add_blocks();
        b->set_offset(r * 4 + k);
        b->set_data(LoadBlock(t, f, r * 4 + k));
      }
      sent[c.Send(w)] = r * 4;
    }
    for (int r = 0; r < 4; ++r) {
      auto p = c.Receive();
      proto::WriteRes res;
      // Requests still unanswered here go unrecorded, as the server may or may not have stored
      // them.
      if (!p || !res.ParseFromString(p->data()) || res.h().code() != kOk) return;
      std::lock_guard lock(out.mu);
      for (uint64_t k = 0; k < 4; ++k)
        out.blocks[{nr.inode(), sent[p->id()] + k}] = LoadBlock(t, f, sent[p->id()] + k);
    }
  }
}

size_t ExpectAnswered(Client& c, const Answered& answered) {
  for (const auto& [path, inode] : answered.files) {
    proto::GetStat g;
    g.set_path(path);
    proto::GetStatRes s;
    EXPECT_EQ(c.Call(g, s), kOk) << path;
    EXPECT_EQ(s.stat().inode(), inode) << path;
  }
  size_t checked = 0;
  for (const auto& [path, inode] : answered.files) {
    proto::Read rd;
    rd.set_inode(inode);
    // Covers the four requests of four blocks written to each file.
    rd.set_count(16);
    proto::ReadRes rr;
    EXPECT_EQ(c.Call(rd, rr), kOk) << path;
    std::map<uint64_t, std::string> got;
    for (const auto& b : rr.blocks()) got[b.offset()] = b.data();
    // The keys sort by inode first, so this walks just one file's blocks. A block absent from the
    // reply reads as an empty string in got and fails the comparison.
    for (auto it = answered.blocks.lower_bound({inode, 0}); it != answered.blocks.end() && it->first.first == inode;
         ++it, ++checked)
      EXPECT_EQ(got[it->first.second], it->second) << path << " block " << it->first.second;
  }
  return checked;
}

}  // namespace vornsrv::testing
