// Block requests: Write sizes, Read, the Truncate and CachedRead contracts,
// the client's frame limit, quota, and many writers at once.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "vornsrv/codes.h"
#include "vornsrv/testing/backends.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;
namespace crypt = tovel::crypt;

// Builds bytes that depend on index, position and salt, so that a block returned under another
// index or left from an earlier write shows up. With salt 'a' the values run from 'a' to 'w', and
// block 1 starts at 31 % 23 = 8, which is 'i'. Indexes 23 apart give the same bytes, so tell such
// blocks apart by salt or offset.
std::string Block(uint64_t index, size_t len, char salt = 'a') {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(salt + (index * 31 + i) % 23);
  return s;
}

// The raw 32 digest bytes, not hex, as the hash fields carry them.
std::string Sha(const std::string& s) {
  auto d = crypt::Sha256(crypt::AsBytes(s));
  return std::string(d.begin(), d.end());
}

class Blocks : public OnEveryBackend {
 protected:
  // Signs a client in and creates the file that the helpers below work on.
  void Prepare() override {
    c = srv.SignedIn("blocks@example.org");
    ino = NewFile("/f");
  }
  uint64_t NewFile(const std::string& path) { return c->NewNode(path, 0x81a4); }
  // Returns the code instead of asserting kOk, so tests can expect refusals. Inode 0 stands for
  // the fixture's own file.
  int32_t Write(std::vector<std::pair<uint64_t, std::string>> blocks, uint64_t inode = 0) {
    proto::Write w;
    w.set_inode(inode ? inode : ino);
    for (auto& [i, d] : blocks) {
      auto* b = w.add_blocks();
      b->set_offset(i);
      b->set_data(d);
    }
    proto::WriteRes r;
    int32_t code = c->Call(w, r);
    if (code == kOk) {
      EXPECT_EQ(r.count(), blocks.size());
    }
    return code;
  }
  // Returns the blocks by index, so a hole is simply a missing key. Any code but the wanted one
  // fails the test.
  std::map<uint64_t, std::string> Read(uint64_t first, uint64_t count, int32_t want = kOk) {
    proto::Read rq;
    rq.set_inode(ino);
    rq.set_offset(first);
    rq.set_count(count);
    proto::ReadRes r;
    EXPECT_EQ(c->Call(rq, r), want);
    std::map<uint64_t, std::string> m;
    uint64_t last = 0;
    for (const auto& b : r.blocks()) {
      // The first block is exempt because its offset may be 0, which is not above the initial
      // last.
      EXPECT_TRUE(m.empty() || b.offset() > last) << "ascending";
      last = b.offset();
      m[b.offset()] = b.data();
    }
    return m;
  }
  proto::Stat Stat() { return c->Stat(ino); }
  // Declared before the client, so that the client is destroyed first, while the server still
  // exists.
  TestServer srv{Options()};
  std::unique_ptr<Client> c;
  uint64_t ino = 0;
};

TEST_P(Blocks, WriteGrowsSizeAndBlockCount) {
  // A stored block is 16 bytes longer than its plaintext. The size becomes index * 4096 + len - 16
  // if that is larger than before, and the block count the highest index plus one. Block 5 with
  // 1016 bytes gives 20480 + 1000 = 21480 and 6 blocks. The steps build on one another, so their
  // order matters.
  struct Step {
    uint64_t index;
    size_t len;
    uint64_t size, numBlks;
  } steps[] = {
      {0, 116, 100, 1},             // 100 plaintext bytes
      {2, 4112, 3 * 4096, 3},       // a full block further on
      {0, 4112, 3 * 4096, 3},       // rewriting below the end changes nothing
      {3, 16, 3 * 4096, 4},         // an empty plaintext block adds to the count only
      {5, 1016, 5 * 4096 + 1000, 6},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(Write({{s.index, Block(s.index, s.len)}}), kOk);
    proto::Stat st = Stat();
    EXPECT_EQ(st.size(), s.size) << s.index;
    EXPECT_EQ(st.numblks(), s.numBlks) << s.index;
  }
  auto m = Read(0, 10);
  EXPECT_EQ(m.size(), 4u);  // 0, 2, 3, 5: holes are not listed
  EXPECT_EQ(m[0], Block(0, 4112));
  EXPECT_EQ(m[5], Block(5, 1016));
  EXPECT_EQ(Read(1, 2).size(), 1u);  // only block 2 of [1, 3)
  EXPECT_TRUE(Read(6, 100).empty());
  // The sum of first and count does not fit in 64 bits; a wrapped end must not turn this into a
  // range that holds blocks.
  EXPECT_TRUE(Read(1ull << 62, ~0ull).empty());
  proto::Flush fl;
  fl.set_inode(ino);
  EXPECT_EQ(c->Call<proto::FlushRes>(fl), kOk);
  proto::Release rl;
  rl.set_inode(ino);
  EXPECT_EQ(c->Call<proto::ReleaseRes>(rl), kOk);
}

// A symbolic link keeps its target as its one block, like a file's data:
// its size is the target's length and the link type stays.
TEST_P(Blocks, LinkHoldsItsTargetAsData) {
  proto::NewNode n;
  n.set_path("/l");
  n.set_mode(0xa1ff);
  proto::NewNodeRes made;
  ASSERT_EQ(c->Call(n, made), kOk);
  EXPECT_EQ(made.stat().mode(), 0xa1ffu);
  EXPECT_EQ(made.stat().size(), 0u);
  // Points the Write, Read and Stat helpers at the link instead of the file.
  ino = made.inode();
  // 42 bytes of target and the 16 that each stored block adds.
  ASSERT_EQ(Write({{0, Block(0, 16 + 42)}}), kOk);
  proto::Stat st = Stat();
  EXPECT_EQ(st.mode(), 0xa1ffu);
  EXPECT_EQ(st.size(), 42u);
  EXPECT_EQ(st.numblks(), 1u);
  EXPECT_EQ(Read(0, 1)[0], Block(0, 16 + 42));
}

TEST_P(Blocks, BadBlocksStoreNothing) {
  ASSERT_EQ(Write({{0, Block(0, 200)}}), kOk);
  // Each refused request starts with a valid block 0 of 300 bytes, so storing blocks before all
  // are checked would show up below. 4113 is one byte over a full block of 4112.
  EXPECT_EQ(Write({{0, Block(0, 300)}, {1, std::string(4113, 'x')}}), refusal::kBlockTooLong);
  EXPECT_EQ(Write({{0, Block(0, 300)}, {1ull << 40, Block(1, 100)}}), refusal::kOutOfRange);
  EXPECT_EQ(Write({{0, Block(0, 300)}, {1, ""}}), refusal::kBadRequest);
  EXPECT_EQ(Read(0, 5)[0], Block(0, 200));
  // 200 - 16 = 184; a stored 300 byte block would have made it 284.
  EXPECT_EQ(Stat().size(), 184u);
  proto::OpenNode dir;
  dir.set_path("/");
  dir.set_dir(true);
  proto::OpenNodeRes root;
  ASSERT_EQ(c->Call(dir, root), kOk);
  EXPECT_EQ(Write({{0, Block(0, 100)}}, root.inode()), kEISDIR);
  // The unknown inode is the largest number, since 0 would make the helper use the fixture's file.
  EXPECT_EQ(Write({{0, Block(0, 100)}}, ~0ull), refusal::kNoInode);
}

TEST_P(Blocks, TruncateKeepsBelowOffsetStoresSentDropsTheRest) {
  for (uint64_t i = 0; i < 5; ++i) ASSERT_EQ(Write({{i, Block(i, 4112)}}), kOk);
  proto::Truncate t;
  t.set_inode(ino);
  t.set_offset(1);
  auto* b = t.add_blocks();
  b->set_offset(1);
  // The new size of 5000 leaves 5000 - 4096 = 904 bytes in block 1, so the client sends 920. The
  // other salt tells this block from the one it replaces.
  b->set_data(Block(1, 920, 'k'));  // 904 bytes kept of block 1
  t.set_numblks(2);
  t.set_size(5000);
  ASSERT_EQ(c->Call<proto::TruncateRes>(t), kOk);
  auto m = Read(0, 10);
  // Block 0 lies below the offset and stays, block 1 was sent, and blocks 2 to 4 are gone.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], Block(0, 4112));
  EXPECT_EQ(m[1], Block(1, 920, 'k'));
  EXPECT_EQ(Stat().size(), 5000u);
  EXPECT_EQ(Stat().numblks(), 2u);

  // Growing: the boundary block and a new last block; the blocks between stay holes.
  t.Clear();
  t.set_inode(ino);
  t.set_offset(1);
  b = t.add_blocks();
  b->set_offset(1);
  b->set_data(Block(1, 4112, 'g'));
  b = t.add_blocks();
  b->set_offset(4);
  // 20000 - 4 * 4096 = 3616 bytes fall into the last block, 3632 with the added 16.
  b->set_data(Block(4, 3632, 'g'));
  t.set_numblks(5);
  t.set_size(20000);
  ASSERT_EQ(c->Call<proto::TruncateRes>(t), kOk);
  m = Read(0, 10);
  // Blocks 0, 1 and 4: the count of 5 set above includes the holes 2 and 3.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1], Block(1, 4112, 'g'));
  EXPECT_EQ(m[4], Block(4, 3632, 'g'));
  EXPECT_EQ(Stat().size(), 20000u);

  // A refused truncation changes nothing.
  t.mutable_blocks(0)->set_data(std::string(5000, 'x'));
  // The rest of the request is still the growth that was accepted before, so the long block alone
  // causes the refusal.
  EXPECT_EQ(c->Call<proto::TruncateRes>(t), refusal::kBlockTooLong);
  EXPECT_EQ(Read(0, 10).size(), 3u);
  t.mutable_blocks(0)->clear_data();  // an empty block
  EXPECT_EQ(c->Call<proto::TruncateRes>(t), refusal::kBadRequest);
  EXPECT_EQ(Read(0, 10).size(), 3u);

  t.Clear();
  // Offset, size and block count stay at their default of 0 and no block is sent, so everything is
  // dropped.
  t.set_inode(ino);  // to zero
  ASSERT_EQ(c->Call<proto::TruncateRes>(t), kOk);
  EXPECT_TRUE(Read(0, 10).empty());
  EXPECT_EQ(Stat().size(), 0u);
  EXPECT_EQ(Stat().numblks(), 0u);
}

TEST_P(Blocks, CachedReadOmitsExactlyTheBlocksTheClientHolds) {
  // Block 2 is left out as a hole inside the range read below.
  for (uint64_t i : {0, 1, 3}) ASSERT_EQ(Write({{i, Block(i, 4112)}}), kOk);
  proto::CachedRead q;
  q.set_inode(ino);
  q.set_count(4);
  proto::CachedReadRes first;
  ASSERT_EQ(c->Call(q, first), kOk);
  ASSERT_EQ(first.fuuid().size(), 16u);
  ASSERT_EQ(first.offsets_size(), 3);
  for (const auto& b : first.offsets()) {
    EXPECT_EQ(b.data(), Block(b.offset(), 4112));
    EXPECT_EQ(b.hash(), Sha(b.data()));
  }

  // The client lists all three; block 1 under a stale digest, and block 2 that does not exist.
  q.set_fuuid(first.fuuid());
  for (const auto& b : first.offsets()) {
    auto* h = q.add_offsets();
    h->set_offset(b.offset());
    h->set_hash(b.offset() == 1 ? Sha("old") : b.hash());
  }
  q.add_offsets()->set_offset(2);
  // Entry 3 is the one just added for block 2, after the three copied from the first answer.
  q.mutable_offsets(3)->set_hash(Sha("x"));
  proto::CachedReadRes second;
  ASSERT_EQ(c->Call(q, second), kOk);
  EXPECT_EQ(second.fuuid(), first.fuuid());
  // Still three entries: listing a block that does not exist does not put it into the answer.
  ASSERT_EQ(second.offsets_size(), 3);
  EXPECT_EQ(second.offsets(0).data(), "");
  // The stale digest does not match, so block 1 comes with its data again, while blocks 0 and 3
  // come with the hash alone.
  EXPECT_EQ(second.offsets(1).data(), Block(1, 4112));
  EXPECT_EQ(second.offsets(2).data(), "");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(second.offsets(i).hash(), first.offsets(i).hash());

  // Another fuuid: every block comes with data.
  q.set_fuuid("someone else's");
  proto::CachedReadRes third;
  ASSERT_EQ(c->Call(q, third), kOk);
  for (const auto& b : third.offsets()) EXPECT_FALSE(b.data().empty());

  // The fuuid stays with the file through Rename; a new file gets another.
  proto::Rename rn;
  rn.set_oldpath("/f");
  rn.set_newpath("/g");
  ASSERT_EQ(c->Call<proto::RenameRes>(rn), kOk);
  q.set_fuuid(first.fuuid());
  ASSERT_EQ(c->Call(q, third), kOk);
  EXPECT_EQ(third.fuuid(), first.fuuid());
  // The list made before the rename still spares the data of block 0.
  EXPECT_EQ(third.offsets(0).data(), "");
  uint64_t other = NewFile("/h");
  q.set_inode(other);
  ASSERT_EQ(c->Call(q, third), kOk);
  EXPECT_NE(third.fuuid(), first.fuuid());
  EXPECT_EQ(third.offsets_size(), 0);
}

// The size of the Packet that answers a Read of the first n blocks.
size_t AnswerSize(uint64_t id, size_t n, const std::string& data) {
  proto::ReadRes r;
  // Puts an empty header in, so that its bytes count towards the size as well.
  r.mutable_h();
  for (size_t i = 0; i < n; ++i) {
    auto* b = r.add_blocks();
    b->set_offset(i);
    b->set_data(data);
  }
  proto::Packet p;
  p.set_id(id);
  p.set_data(r.SerializeAsString());
  return p.ByteSizeLong();
}

TEST_P(Blocks, AnswersEveryRangeThatFitsTheClientsFrame) {
  std::string data(4112, 'z');
  // 1300 * 4112 = 5345600 bytes, more than the 5242880 of 5 MiB, so the limit falls inside the
  // file.
  constexpr size_t kBlocks = 1300;
  // Batches of 400 blocks carry about 1.6 MB each, so the requests themselves stay well below 5
  // MiB.
  for (size_t start = 0; start < kBlocks; start += 400) {
    proto::Write w;
    w.set_inode(ino);
    for (size_t i = start; i < std::min(kBlocks, start + 400); ++i) {
      auto* b = w.add_blocks();
      b->set_offset(i);
      b->set_data(data);
    }
    ASSERT_EQ(c->Call<proto::WriteRes>(w), kOk);
  }
  // The largest count whose answer fits in 5 MiB with its 4-byte length.
  uint64_t nextId = 1000;  // ids of the next two requests are below this size class
  // Found by building the answer for each count, since varint lengths make the bytes per block
  // vary with the index.
  size_t fit = 0;
  while (AnswerSize(nextId, fit + 1, data) <= 5 * 1024 * 1024 - 4) ++fit;
  // Block number fit must exist, or asking for one more would not make the answer larger.
  ASSERT_LT(fit, kBlocks);
  // Tests the limit from both sides: fit blocks are answered in full, one more is refused.
  EXPECT_EQ(Read(0, fit).size(), fit);
  EXPECT_TRUE(Read(0, fit + 1, refusal::kTooLarge).empty());
  EXPECT_TRUE(Read(0, ~0ull, refusal::kTooLarge).empty());

  // A cached read of every block the client holds is small whatever its count.
  proto::CachedRead q;
  q.set_inode(ino);
  q.set_count(kBlocks);
  proto::CachedReadRes r;
  // No fuuid is given yet, so the blocks would have to come with their data.
  ASSERT_EQ(c->Call(q, r), refusal::kTooLarge);
  q.set_count(1ull << 50);
  ASSERT_EQ(c->Call(q, r), refusal::kTooLarge);
  q.set_fuuid(r.fuuid());
  ASSERT_EQ(c->Call(proto::CachedRead(q), r), refusal::kTooLarge);  // refused answers carry no fuuid
  // A read of one block is small enough to be answered and so yields the fuuid.
  proto::CachedRead probe;
  probe.set_inode(ino);
  probe.set_count(1);
  ASSERT_EQ(c->Call(probe, r), kOk);
  q.set_fuuid(r.fuuid());
  for (size_t i = 0; i < kBlocks; ++i) {
    auto* h = q.add_offsets();
    h->set_offset(i);
    h->set_hash(Sha(data));
  }
  // The count is still 1 << 50. With each digest matching, the answer carries no data, only
  // offsets and hashes, about 1300 * 32 = 41600 bytes of digest.
  ASSERT_EQ(c->Call(q, r), kOk);
  EXPECT_EQ(r.offsets_size(), static_cast<int>(kBlocks));
}

TEST_P(Blocks, QuotaExceededStoresNothing) {
  // A quota of 10000 bytes holds two full blocks, 8224 bytes as sent, but not a third.
  auto q = srv.SignedIn("small@example.org", 10000);
  proto::NewNode n;
  n.set_path("/f");
  n.set_mode(0x81a4);
  proto::NewNodeRes nr;
  ASSERT_EQ(q->Call(n, nr), kOk);
  proto::Write w;
  w.set_inode(nr.inode());
  for (int i = 0; i < 2; ++i) {
    auto* b = w.add_blocks();
    b->set_offset(i);
    b->set_data(std::string(4112, 'q'));
  }
  ASSERT_EQ(q->Call<proto::WriteRes>(w), kOk);
  // Moves both blocks to new indexes, as rewriting blocks 0 and 1 would not need more space.
  w.mutable_blocks(0)->set_offset(2);
  w.mutable_blocks(1)->set_offset(3);
  EXPECT_EQ(q->Call<proto::WriteRes>(w), refusal::kQuota);
  proto::GetStat g;
  g.set_inode(nr.inode());
  proto::GetStatRes s;
  ASSERT_EQ(q->Call(g, s), kOk);
  // Neither of the two was stored; block 2 or 3 would have raised the count.
  EXPECT_EQ(s.stat().numblks(), 2u);
  // Removing the file gives the space back.
  proto::RemoveNode rm;
  rm.set_path("/f");
  ASSERT_EQ(q->Call<proto::RemoveNodeRes>(rm), kOk);
  ASSERT_EQ(q->Call(n, nr), kOk);
  w.set_inode(nr.inode());
  // The same request that was refused above now fits, because the new file starts empty.
  EXPECT_EQ(q->Call<proto::WriteRes>(w), kOk);
}

class ManyWriters : public OnEveryBackend {};

// Twelve connections of one account each write a file of their own, 40 requests of 8 blocks,
// without waiting for answers, then read it back. It shows that pipelined writes from parallel
// connections neither get lost nor mix.
TEST_P(ManyWriters, ParallelConnectionsPipelineWrites) {
  TestServer srv{Options()};
  constexpr int kConns = 12, kRequests = 40, kPerRequest = 8;
  Identity shared = srv.Enrol("shared@example.org");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Equal times from the shared key would sign the same bytes and be refused as replays. The
  // latest, now + 11, is well inside the window.
  const int64_t now = Now();  // each connection signs a distinct time
  for (int t = 0; t < kConns; ++t) {
    threads.emplace_back([&, t] {
      auto c = srv.Connect();
      if (!c || c->Signin(shared, now + t) != kOk) {
        ADD_FAILURE() << "sign-in " << t;
        ++failures;
        return;
      }
      proto::NewNode n;
      n.set_path("/w" + std::to_string(t));
      n.set_mode(0x81a4);
      proto::NewNodeRes nr;
      if (c->Call(n, nr) != kOk) {
        ADD_FAILURE() << "newnode " << t;
        ++failures;
        return;
      }
      // All requests first, then all answers, in whatever order they come.
      for (int r = 0; r < kRequests; ++r) {
        proto::Write w;
        w.set_inode(nr.inode());
        for (int k = 0; k < kPerRequest; ++k) {
          auto* b = w.add_blocks();
          // Gives each index from 0 to 319 exactly once, so the result does not depend on the
          // order in which the requests are served.
          b->set_offset(r * kPerRequest + k);
          b->set_data(Block(r * kPerRequest + k, 4112, static_cast<char>('a' + t)));
        }
        c->Send(w);
      }
      // Answers are counted and not matched by id: each must be a success, whichever write it
      // belongs to.
      for (int r = 0; r < kRequests; ++r) {
        auto p = c->Receive();
        proto::WriteRes res;
        if (!p || !res.ParseFromString(p->data()) || res.h().code() != kOk) {
          ADD_FAILURE() << "write " << t << " " << res.h().code();
          ++failures;
        }
      }
      proto::Read rd;
      rd.set_inode(nr.inode());
      // 320 blocks of 4112 bytes are about 1.3 MB, which fits in one answer.
      rd.set_count(kRequests * kPerRequest);
      proto::ReadRes rr;
      if (c->Call(rd, rr) != kOk || rr.blocks_size() != kRequests * kPerRequest) {
        ADD_FAILURE() << "read " << t;
        ++failures;
        return;
      }
      // The salt differs for each connection, so a block from another writer's file fails the
      // comparison.
      for (const auto& b : rr.blocks())
        if (b.data() != Block(b.offset(), 4112, static_cast<char>('a' + t))) ++failures;
    });
  }
  // The threads use the server and the counter by reference, so they must end before either goes
  // away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

VORN_ON_EVERY_BACKEND(Blocks);
VORN_ON_EVERY_BACKEND(ManyWriters);

}  // namespace
}  // namespace vornsrv
