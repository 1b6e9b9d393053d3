// An account's content format: announced at every sign-in, and what the
// server derives from stored blocks (sizes, the longest block, quota use)
// follows the format's per-block overhead. Every test runs for both formats.
#include "vornsrv/format.h"

#include <gtest/gtest.h>

#include <ostream>
#include <tuple>
#include <variant>

#include "vornsrv/codes.h"
#include "vornsrv/testing/backends.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {

void PrintTo(Format f, std::ostream* os) { *os << "format " << Number(f); }

namespace {

using namespace vornsrv::testing;

constexpr uint32_t kFileMode = 0x81a4;

TEST(ParseFormat, TakesExactlyOneOrTwo) {
  EXPECT_EQ(ParseFormat("1"), Format::V1);
  EXPECT_EQ(ParseFormat("2"), Format::V2);
  for (const char* bad : {"", "0", "3", "-1", "01", "02", " 2", "2 ", "2\n", "v2", "1.0", "12", "+1"})
    EXPECT_FALSE(ParseFormat(bad)) << '"' << bad << '"';
}

// Every format on every backend.
class PerFormat : public ::testing::TestWithParam<std::tuple<Format, std::string>> {
 protected:
  void SetUp() override {
    if (!place.missing().empty()) GTEST_SKIP() << place.missing();
  }
  Format format() const { return std::get<0>(GetParam()); }
  uint64_t overhead() const { return BlockOverhead(format()); }

  // Signs in a new account of the test's format; answers its id.
  uint64_t SignIn(uint64_t quota = 0) {
    Identity id = srv.Enrol("f@example.org", quota, format());
    c = srv.Connect();
    EXPECT_EQ(c->Signin(id, Now()), kOk);
    proto::NewNode n;
    n.set_path("/f");
    n.set_mode(kFileMode);
    proto::NewNodeRes r;
    EXPECT_EQ(c->Call(n, r), kOk);
    ino = r.inode();
    return id.accId;
  }
  // A stored block of this many bytes.
  static std::string Stored(size_t len, char fill = 's') { return std::string(len, fill); }
  int32_t Write(uint64_t index, size_t len) {
    proto::Write w;
    w.set_inode(ino);
    auto* b = w.add_blocks();
    b->set_offset(index);
    b->set_data(Stored(len));
    return c->Call<proto::WriteRes>(w);
  }
  // Truncates to size, sending one boundary block (index, stored length) unless len is 0.
  int32_t Truncate(uint64_t offset, uint64_t index, size_t len, uint64_t numBlks, uint64_t size) {
    proto::Truncate t;
    t.set_inode(ino);
    t.set_offset(offset);
    if (len > 0) {
      auto* b = t.add_blocks();
      b->set_offset(index);
      b->set_data(Stored(len, 't'));
    }
    t.set_numblks(numBlks);
    t.set_size(size);
    return c->Call<proto::TruncateRes>(t);
  }
  proto::Stat Stat() { return c->Stat(ino); }
  int32_t SetXattr(const std::string& name, const std::string& value) {
    proto::Setxattr x;
    x.set_path("/f");
    x.set_name(name);
    x.set_value(value);
    return c->Call<proto::SetxattrRes>(x);
  }
  // The attribute's value, or the code of its refusal.
  std::variant<std::string, int32_t> GetXattr(const std::string& name) {
    proto::Getxattr g;
    g.set_path("/f");
    g.set_name(name);
    proto::GetxattrRes r;
    int32_t code = c->Call(g, r);
    if (code != kOk) return code;
    return r.value();
  }
  size_t StoredBlocks() {
    proto::Read rd;
    rd.set_inode(ino);
    rd.set_count(100);
    proto::ReadRes r;
    EXPECT_EQ(c->Call(rd, r), kOk);
    return static_cast<size_t>(r.blocks_size());
  }

  BackendPlace place{std::get<1>(GetParam())};
  TestServer srv{OptionsFor(place)};
  std::unique_ptr<Client> c;
  uint64_t ino = 0;
};

INSTANTIATE_TEST_SUITE_P(Formats, PerFormat,
                         ::testing::Combine(::testing::Values(Format::V1, Format::V2),
                                            ::testing::ValuesIn(AllBackends())),
                         [](const auto& info) {
                           return "Format" + std::to_string(Number(std::get<0>(info.param))) + "_" +
                                  BackendIdentifier(std::get<1>(info.param));
                         });

TEST_P(PerFormat, SigninAnnouncesTheAccountsFormat) {
  Identity id = srv.Enrol("a@example.org", 0, format());
  // A second code for the same account enrols a key that signs in to the same format.
  std::string code = srv.AddCode("a@example.org", "phone", Now());
  auto key = tovel::crypt::NewSigningKey();
  ASSERT_TRUE(key);
  proto::SignupRes up;
  ASSERT_EQ(srv.Connect()->Call(MakeSignup(*key, code, Now()), up), kOk);
  Identity second{std::move(*key), up.keyid(), up.accid()};
  for (const Identity* who : {&id, &second}) {
    auto conn = srv.Connect();
    proto::SigninRes res;
    ASSERT_EQ(conn->Call(MakeSignin(*who, Now()), res), kOk);
    EXPECT_EQ(res.format(), Number(format())) << "key " << who->keyId;
  }
}

TEST_P(PerFormat, WriteSizesCountPlaintextBytes) {
  SignIn();
  const uint64_t o = overhead();
  struct Step {
    uint64_t index;
    uint64_t stored;
    uint64_t size, numBlks;
  } steps[] = {
      {0, 100 + o, 100, 1},                 // 100 plaintext bytes
      {2, 4096 + o, 3 * 4096, 3},           // a full block further on
      {0, 4096 + o, 3 * 4096, 3},           // rewriting below the end changes nothing
      {3, o, 3 * 4096, 4},                  // an empty plaintext block adds to the count only
      {4, o - 1, 4 * 4096, 5},              // one shorter than the overhead is empty: the size reaches its start
      {5, 1000 + o, 5 * 4096 + 1000, 6},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(Write(s.index, s.stored), kOk) << s.index;
    proto::Stat st = Stat();
    EXPECT_EQ(st.size(), s.size) << s.index;
    EXPECT_EQ(st.numblks(), s.numBlks) << s.index;
  }
}

TEST_P(PerFormat, TruncateKeepsTheSizeSentAndLaterWritesGrowFromIt) {
  SignIn();
  const uint64_t o = overhead();
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(Write(i, 4096 + o), kOk);
  EXPECT_EQ(Stat().size(), 3 * 4096u);
  // Shrinking to 5000: block 1 keeps 904 bytes.
  ASSERT_EQ(Truncate(1, 1, 904 + o, 2, 5000), kOk);
  EXPECT_EQ(Stat().size(), 5000u);
  EXPECT_EQ(Stat().numblks(), 2u);
  // Its last block grows by a write: 4096 + 1904 bytes.
  ASSERT_EQ(Write(1, 1904 + o), kOk);
  EXPECT_EQ(Stat().size(), 6000u);
  // Growing to 20000: a full boundary block and a new last block of 3616 bytes.
  proto::Truncate t;
  t.set_inode(ino);
  t.set_offset(1);
  for (auto [index, plain] : {std::pair<uint64_t, uint64_t>{1, 4096}, {4, 3616}}) {
    auto* b = t.add_blocks();
    b->set_offset(index);
    b->set_data(Stored(plain + o));
  }
  t.set_numblks(5);
  t.set_size(20000);
  ASSERT_EQ(c->Call<proto::TruncateRes>(t), kOk);
  EXPECT_EQ(Stat().size(), 20000u);
  ASSERT_EQ(Write(4, 4096 + o), kOk);  // the last block filled
  EXPECT_EQ(Stat().size(), 5 * 4096u);
  EXPECT_EQ(Stat().numblks(), 5u);
}

TEST_P(PerFormat, BlocksLongerThanTheFormatAllowsAreRefused) {
  SignIn();
  ASSERT_EQ(Write(0, 10 + overhead()), kOk);
  const uint64_t longest = MaxStoredBlock(format());
  EXPECT_EQ(longest, format() == Format::V1 ? 4112u : 4124u);
  struct Case {
    uint64_t len;
    bool fits;
  } cases[] = {{4112, true}, {4113, format() == Format::V2}, {4124, format() == Format::V2}, {4125, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.len);
    int32_t want = k.fits ? kOk : refusal::kBlockTooLong;
    EXPECT_EQ(Write(1, k.len), want);
    EXPECT_EQ(Truncate(1, 1, k.len, 2, 4096 + PlainBytes(format(), k.len)), want);
  }
  // What was refused stored nothing: block 1 is the last that fitted.
  EXPECT_EQ(StoredBlocks(), 2u);
  EXPECT_EQ(Stat().size(), 4096 + PlainBytes(format(), format() == Format::V1 ? 4112 : 4124));
}

TEST_P(PerFormat, QuotaCountsStoredBytes) {
  const uint64_t longest = MaxStoredBlock(format());
  const uint64_t quota = kNodeCharge + 2 * longest;
  uint64_t acc = SignIn(quota);
  ASSERT_EQ(Write(0, longest), kOk);
  ASSERT_EQ(Write(1, longest), kOk);
  // The plaintext (2 × 4096 bytes) would leave room; the stored bytes leave none.
  EXPECT_EQ(Write(2, 1), refusal::kQuota);
  EXPECT_EQ(Truncate(2, 2, 1, 3, 2 * 4096), refusal::kQuota);
  auto store = srv.OpenStore();
  ASSERT_TRUE(store) << store.error().msg;
  auto use = (*store)->Usage(acc);
  ASSERT_TRUE(use);
  EXPECT_EQ(use->used, quota);
  // A shorter rewrite frees exactly the stored bytes it no longer takes.
  ASSERT_EQ(Write(1, 100 + overhead()), kOk);
  EXPECT_EQ((*store)->Usage(acc)->used, kNodeCharge + longest + 100 + overhead());
}

TEST_P(PerFormat, XattrNamesAndValuesUpToTheFormatsLongestAreStored) {
  SignIn();
  const bool v2 = format() == Format::V2;
  EXPECT_EQ(MaxXattrName(format()), v2 ? 362u : 255u);
  EXPECT_EQ(MaxXattrValue(format()), v2 ? 65536u + 28 : 65536u);
  struct Case {
    size_t name, value;
    int32_t want;
  } cases[] = {
      {255, 1, kOk},
      {256, 1, v2 ? kOk : kENAMETOOLONG},
      {362, 1, v2 ? kOk : kENAMETOOLONG},
      {363, 1, kENAMETOOLONG},
      {8, 65536, kOk},
      {9, 65537, v2 ? kOk : refusal::kOutOfRange},
      {10, 65536 + 28, v2 ? kOk : refusal::kOutOfRange},
      {11, 65536 + 29, refusal::kOutOfRange},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "name " << k.name << " value " << k.value);
    const std::string name(k.name, 'N'), value(k.value, 'v');
    EXPECT_EQ(SetXattr(name, value), k.want);
    // What was taken reads back whole; what was refused stored nothing.
    auto got = GetXattr(name);
    if (k.want == kOk)
      EXPECT_EQ(got, (std::variant<std::string, int32_t>(value)));
    else
      EXPECT_EQ(got, (std::variant<std::string, int32_t>(kENOATTR)));
  }
}

TEST_P(PerFormat, QuotaCountsXattrNameAndValueBytes) {
  const uint64_t name = MaxXattrName(format()), value = MaxXattrValue(format());
  const uint64_t quota = kNodeCharge + name + value;
  uint64_t acc = SignIn(quota);
  ASSERT_EQ(SetXattr(std::string(name, 'N'), std::string(value, 'v')), kOk);
  EXPECT_EQ(SetXattr("x", ""), refusal::kQuota);  // one name byte more does not fit
  auto store = srv.OpenStore();
  ASSERT_TRUE(store) << store.error().msg;
  EXPECT_EQ((*store)->Usage(acc)->used, quota);
}

// A 255-byte name sealed in either format (16 bytes added, unpadded
// base64url) is 362 characters: the longest path component taken.
TEST_P(PerFormat, SealedLongestNameIsAPathComponent) {
  SignIn();
  EXPECT_EQ(Base64urlLength(255 + 16), 362u);
  for (auto [len, want] : {std::pair<size_t, int32_t>{362, kOk}, {363, kENAMETOOLONG}}) {
    proto::NewNode n;
    n.set_path("/" + std::string(len, 'A'));
    n.set_mode(kFileMode);
    EXPECT_EQ(c->Call<proto::NewNodeRes>(n), want) << len;
  }
}

}  // namespace
}  // namespace vornsrv
