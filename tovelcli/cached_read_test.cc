// The cached read against a scripted peer that plays a server holding one
// file, in both content formats: the store keeps the stored bytes whatever
// the format, and the layer opens what the read returns.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "tovelcli/cached_read.h"
#include "tovelcli/ftpclient.h"
#include "tovelcli/seal/format.h"
#include "tovelcli/testing/client_harness.h"

namespace tovelcli {
namespace {

namespace crypt = tovel::crypt;
using testing::ClientHarness;
using testing::PeerConn;
using testing::ScriptedPeer;

std::string Digest(std::string_view data) {
  auto d = crypt::Sha256(crypt::AsBytes(data));
  return std::string(d.begin(), d.end());
}

// A server holding one file (inode 3): its fuuid and its sealed blocks. A
// block the client listed with the same digest under the same fuuid is sent
// as its digest only.
class FileServer {
 public:
  FileServer(const crypt::Key& key, seal::Format format) : format_(seal::MakeFormat(format, key).value()) {}

  void Set(std::string fuuid, std::map<uint64_t, std::string> plain) {
    std::lock_guard lock(mu_);
    fuuid_ = std::move(fuuid);
    blocks_.clear();
    for (auto& [i, p] : plain) EXPECT_TRUE(format_->SealBlock(3, i, p, blocks_[i]));
  }
  void SetRaw(uint64_t index, std::string sealed) {
    std::lock_guard lock(mu_);
    blocks_[index] = std::move(sealed);
  }
  // Changes the next `times` responses before they are sent.
  void Tamper(std::function<void(proto::CachedReadRes&)> fn, int times = 1) {
    std::lock_guard lock(mu_);
    tamper_ = std::move(fn);
    tamperTimes_ = times;
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  proto::CachedRead LastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::map<uint64_t, std::string> Sealed() {
    std::lock_guard lock(mu_);
    return blocks_;
  }

  void Serve(PeerConn& c) {
    while (auto p = c.Recv()) {
      proto::CachedReadRes res;
      {
        std::lock_guard lock(mu_);
        last_.ParseFromString(p->data());
        std::map<uint64_t, std::string> listed;
        for (auto& h : last_.offsets()) listed[h.offset()] = h.hash();
        res.set_fuuid(fuuid_);
        for (auto it = blocks_.lower_bound(last_.offset()); it != blocks_.end() && it->first < last_.offset() + last_.count(); ++it) {
          auto* e = res.add_offsets();
          e->set_offset(it->first);
          e->set_hash(Digest(it->second));
          bool current = last_.fuuid() == fuuid_ && listed.count(it->first) && listed[it->first] == e->hash();
          if (!current) e->set_data(it->second);
        }
        ++requests_;
        if (tamper_) {
          tamper_(res);
          if (--tamperTimes_ == 0) tamper_ = nullptr;
        }
      }
      c.Reply(p->id(), res);
    }
  }

 private:
  const std::unique_ptr<seal::ContentFormat> format_;
  std::mutex mu_;
  std::string fuuid_;
  std::map<uint64_t, std::string> blocks_;
  std::function<void(proto::CachedReadRes&)> tamper_;
  int tamperTimes_ = 0;
  int requests_ = 0;
  proto::CachedRead last_;
};

class CachedReadTest : public ::testing::TestWithParam<seal::Format> {
 protected:
  void SetUp() override {
    h_.Start(peer_);
    db_ = std::move(*tovel::sqlite::Db::Open(h_.CachePath()));
    // Counts every change of the store's blocks, to tell whether a read wrote.
    ASSERT_TRUE(db_->Exec(
        "CREATE TABLE block_writes (n integer); INSERT INTO block_writes VALUES (0);"
        "CREATE TRIGGER count_ins AFTER INSERT ON cached_file_blocks BEGIN UPDATE block_writes SET n = n + 1; END;"
        "CREATE TRIGGER count_del AFTER DELETE ON cached_file_blocks BEGIN UPDATE block_writes SET n = n + 1; END;"));
  }

  // A cached read, then the store's queued writes applied, so that what
  // the read stores can be looked at.
  std::string Read(uint64_t offset, uint64_t count) {
    auto r = h_.remote().CachedRead(3, offset, count);
    h_.blockCache().Drain();
    if (!r) return "error: " + r.error().msg + (r.error().code ? " code=" + std::to_string(r.error().code) : "");
    std::string out;
    for (auto& b : *r) out += std::to_string(b.offset) + "=" + b.data + ",";
    return out;
  }
  int64_t Writes() {
    auto s = db_->Prepare("SELECT n FROM block_writes");
    (void)s->Step();
    return s->Int(0);
  }
  // The store's blocks of inode 3, compared with what the server holds.
  std::map<uint64_t, std::string> Stored() {
    auto s = db_->Prepare("SELECT offset, data FROM cached_file_blocks WHERE inode = 3");
    std::map<uint64_t, std::string> out;
    while (*s->Step()) out[s->Int(0)] = s->BlobString(1);
    return out;
  }
  std::string StoredFuuid() {
    auto s = db_->Prepare("SELECT fuuid FROM cached_files WHERE inode = 3");
    return *s->Step() ? s->BlobString(0) : "<none>";
  }
  size_t Listed() { return server_.LastRequest().offsets_size(); }

  ClientHarness h_{GetParam()};
  FileServer server_{h_.key(), GetParam()};
  ScriptedPeer peer_{[this](PeerConn& c) { server_.Serve(c); }};
  std::unique_ptr<tovel::sqlite::Db> db_;
};

TEST_P(CachedReadTest, FirstReadThenUnchangedReRead) {
  server_.Set("F1", {{0, "b0"}, {1, "b1"}, {2, "b2"}});
  EXPECT_EQ(Read(0, 128), "0=b0,1=b1,2=b2,");
  auto first = server_.LastRequest();
  EXPECT_EQ(first.fuuid(), "");
  EXPECT_EQ(first.offsets_size(), 0);
  EXPECT_EQ(first.count(), 128u);
  EXPECT_EQ(Stored(), server_.Sealed());
  EXPECT_EQ(StoredFuuid(), "F1");

  int64_t writes = Writes();
  EXPECT_EQ(Read(0, 128), "0=b0,1=b1,2=b2,");
  auto second = server_.LastRequest();
  EXPECT_EQ(second.fuuid(), "F1");
  ASSERT_EQ(second.offsets_size(), 3);
  EXPECT_EQ(second.offsets(2).offset(), 2u);
  EXPECT_EQ(second.offsets(2).hash(), Digest(server_.Sealed()[2]));
  EXPECT_EQ(Writes(), writes);  // digests only: nothing written
  size_t sealed = 0;
  for (auto& [i, data] : server_.Sealed()) sealed += data.size();
  EXPECT_EQ(h_.blockCache().Stats().SavedBytes(), sealed);  // every block came from the store
}

TEST_P(CachedReadTest, ChangedBlockRewritesTheRange) {
  server_.Set("F1", {{0, "b0"}, {1, "b1"}, {2, "b2"}});
  Read(0, 128);
  server_.Set("F1", {{0, "b0"}, {1, "changed"}, {2, "b2"}});
  int64_t writes = Writes();
  EXPECT_EQ(Read(0, 128), "0=b0,1=changed,2=b2,");
  EXPECT_GT(Writes(), writes);
  EXPECT_EQ(Stored(), server_.Sealed());
}

TEST_P(CachedReadTest, NewFuuidDropsEveryBlockOfTheFile) {
  server_.Set("F1", {{0, "b0"}, {1, "b1"}, {200, "far"}});
  Read(200, 1);
  Read(0, 128);
  EXPECT_EQ(Stored().size(), 3u);
  server_.Set("F2", {{0, "n0"}});
  EXPECT_EQ(Read(0, 128), "0=n0,");
  EXPECT_EQ(Listed(), 2u);
  EXPECT_EQ(Stored(), server_.Sealed());  // block 200 is gone too
  EXPECT_EQ(StoredFuuid(), "F2");
}

TEST_P(CachedReadTest, ShortenedFileLosesItsLastBlock) {
  server_.Set("F1", {{0, "b0"}, {1, "b1"}, {2, "b2"}});
  Read(0, 128);
  server_.Set("F1", {{0, "b0"}, {1, "b1"}});
  EXPECT_EQ(Read(0, 128), "0=b0,1=b1,");
  EXPECT_EQ(Stored(), server_.Sealed());
}

TEST_P(CachedReadTest, SameDigestsUnderOtherIndexesCountAsCurrent) {
  server_.Set("F1", {{0, "b0"}, {1, "b1"}});
  Read(0, 128);
  int64_t writes = Writes();
  auto sealed = server_.Sealed();
  server_.Tamper([&](proto::CachedReadRes& res) {
    res.clear_offsets();
    for (auto& [i, data] : sealed) {
      auto* e = res.add_offsets();
      e->set_offset(i + 10);
      e->set_data(data);
      e->set_hash(Digest(data));
    }
  });
  // v1 does not bind a block to its index; v2 refuses a block moved to another.
  EXPECT_EQ(Read(0, 128), GetParam() == seal::Format::V1 ? "10=b0,11=b1," : std::string("error: ") + crypt::kAuthFailed);
  EXPECT_EQ(Writes(), writes);
}

TEST_P(CachedReadTest, FailuresLeaveTheStoreAlone) {
  server_.Set("F1", {{0, "b0"}});
  Read(0, 128);
  int64_t writes = Writes();
  server_.Tamper([](proto::CachedReadRes& res) { res.mutable_h()->set_code(-10000); });
  EXPECT_EQ(Read(0, 128), "error: errno=-10000 code=-10000");
  EXPECT_EQ(Writes(), writes);

  server_.Tamper([](proto::CachedReadRes& res) { res.mutable_h()->set_code(-2); });  // dropped
  EXPECT_EQ(Read(0, 128), "0=b0,");

  server_.SetRaw(1, std::string(40, 'x'));  // fails authentication
  EXPECT_EQ(Read(0, 128), std::string("error: ") + crypt::kAuthFailed);
  EXPECT_EQ(Stored(), server_.Sealed());  // stored before decryption, as received
}

TEST(CachedReadHelpers, OffsetsHashIsTheDigestOfTheHashesInOrder) {
  google::protobuf::RepeatedPtrField<proto::CachedFileBlockHash> list;
  EXPECT_EQ(offsetsHash(list), crypt::Sha256({}));
  list.Add()->set_hash("ab");
  list.Add()->set_hash("c");
  list.Add()->set_offset(9);  // no hash: adds nothing
  EXPECT_EQ(offsetsHash(list), crypt::Sha256(crypt::AsBytes("abc")));
}

auto FormatName = [](const auto& info) { return info.param == seal::Format::V1 ? "V1" : "V2"; };
INSTANTIATE_TEST_SUITE_P(Formats, CachedReadTest, ::testing::Values(seal::Format::V1, seal::Format::V2), FormatName);

// Answers that contradict the block store or the request. A contradiction
// drops the file's stored blocks and reads again listing nothing: a server
// that then answers rightly gives the right bytes, one that contradicts
// again fails this read alone. Answers with blocks out of place fail at once.
TEST_P(CachedReadTest, ContradictingAnswersAreReadAgainOrFailTheReadAlone) {
  auto digestOnly = [](proto::CachedReadRes& res) { res.mutable_offsets(0)->clear_data(); };
  auto otherDigest = [](proto::CachedReadRes& res) { res.mutable_offsets(1)->set_hash(Digest("other")); };
  auto extraIndex = [](proto::CachedReadRes& res) {
    auto* e = res.add_offsets();
    e->set_offset(5);
    e->set_hash(Digest("x"));
  };
  auto outside = [](proto::CachedReadRes& res) { res.mutable_offsets(1)->set_offset(500); };
  auto twice = [](proto::CachedReadRes& res) { *res.add_offsets() = res.offsets(1); };
  auto descending = [](proto::CachedReadRes& res) { res.mutable_offsets()->SwapElements(0, 1); };
  const std::string outOfPlace = "error: block ";
  struct Case {
    const char* name;
    bool cachedFirst;  // the store holds the file before the tampered read
    std::function<void(proto::CachedReadRes&)> tamper;
    int times;
    std::string answer;  // its prefix; empty for the right blocks
    int requests;        // what the tampered read sent
  } cases[] = {
      {"a digest for a block the store lacks, once", false, digestOnly, 1, "", 2},
      {"a digest other than the stored copy's, once", true, otherDigest, 1, "", 2},
      {"an index the store never listed, once", true, extraIndex, 1, "", 2},
      {"a digest for a block the store lacks, again", false, digestOnly, 2, "error: not found in cache", 2},
      {"a block outside the range", true, outside, 1, outOfPlace, 1},
      {"a block twice", false, twice, 1, outOfPlace, 1},
      {"blocks in descending order", false, descending, 1, outOfPlace, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Contents of its own, so that nothing stored before matches by chance.
    const std::string b0 = "b0-" + std::to_string(++n), b1 = "b1-" + std::to_string(n);
    const std::string right = "0=" + b0 + ",1=" + b1 + ",";
    server_.Set("F" + std::to_string(n), {{0, b0}, {1, b1}});
    if (c.cachedFirst) Read(0, 128);
    server_.Tamper(c.tamper, c.times);
    const int before = server_.Requests();
    const std::string want = c.answer.empty() ? right : c.answer;
    EXPECT_EQ(Read(0, 128).substr(0, want.size()), want);
    EXPECT_EQ(server_.Requests() - before, c.requests);
    // The next read is answered rightly, and the store ends up current.
    EXPECT_EQ(Read(0, 128), right);
    EXPECT_EQ(Read(0, 128), right);
    EXPECT_EQ(Stored(), server_.Sealed());
  }
}

TEST_P(CachedReadTest, ABlockOutOfPlaceIsNamed) {
  server_.Set("F1", {{0, "b0"}, {1, "b1"}});
  server_.Tamper([](proto::CachedReadRes& res) { res.mutable_offsets(0)->set_offset(7); });
  auto r = h_.remote().CachedRead(3, 0, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "block 7 out of place in an answer for blocks 0 to 1");
}

}  // namespace
}  // namespace tovelcli
