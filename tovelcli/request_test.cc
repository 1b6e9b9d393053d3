#include "tovelcli/request.h"

#include <gtest/gtest.h>

#include "tovellib/proto/packet.pb.h"

namespace tovelcli {
namespace {

namespace crypt = tovel::crypt;

crypt::Key TestKey() {
  crypt::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 1);
  return k;
}

std::string Sealed(std::string_view name, const crypt::Key& key) {
  auto c = crypt::Encrypt(crypt::AsBytes(name), key);
  return crypt::Base64UrlEncode(*c);
}

std::string Plain(std::string_view sealed, const crypt::Key& key) {
  auto raw = crypt::Base64UrlDecode(sealed);
  EXPECT_TRUE(raw.has_value());
  auto p = crypt::Decrypt(*raw, key);
  EXPECT_TRUE(p.has_value());
  return std::string(p->begin(), p->end());
}

TEST(EncryptPath, ComponentsAreSealedAndSeparatorsKept) {
  const auto key = TestKey();
  const std::string a = Sealed("a", key);
  const std::string longName(255, 'x');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/", "/"},
      {"", ""},
      {"/a", "/" + a},
      {"/a/", "/" + a + "/"},
      {"a//a", a + "//" + a},
      {"/" + longName, "/" + Sealed(longName, key)},
      {"/./..", "/" + Sealed(".", key) + "/" + Sealed("..", key)},
  };
  EXPECT_EQ(a.size(), 23u);
  EXPECT_EQ(Sealed(longName, key).size(), 362u);
  for (const auto& c : cases) {
    proto::GetStat req;
    req.set_path(c.in);
    req.set_inode(9);
    ASSERT_TRUE(EncryptReq(req, &key)) << c.in;
    EXPECT_EQ(req.path(), c.want) << c.in;
    EXPECT_EQ(req.inode(), 9u);
  }
}

TEST(EncryptPath, SameNameSameTextAcrossFieldsAndRename) {
  const auto key = TestKey();
  proto::Rename req;
  req.set_oldpath("/a");
  req.set_newpath("/b/a");
  ASSERT_TRUE(EncryptReq(req, &key));
  auto last = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
  EXPECT_EQ(last(req.oldpath()), last(req.newpath()));
  EXPECT_EQ(req.newpath().size(), 1 + 23 + 1 + 23u);
  EXPECT_EQ(Plain(last(req.newpath()), key), "a");

  proto::GetStat dd;
  dd.set_path("/d/d");
  ASSERT_TRUE(EncryptReq(dd, &key));
  EXPECT_EQ(dd.path(), "/" + Sealed("d", key) + "/" + Sealed("d", key));
}

TEST(EncryptReq, XattrNameAndValueTravelUnchanged) {
  const auto key = TestKey();
  proto::Setxattr req;
  req.set_path("/f");
  req.set_name("user.tag");
  req.set_value(std::string("\0v\xff", 3));
  req.set_flags(2);
  ASSERT_TRUE(EncryptReq(req, &key));
  EXPECT_EQ(req.path(), "/" + Sealed("f", key));
  EXPECT_EQ(req.name(), "user.tag");
  EXPECT_EQ(req.value(), std::string("\0v\xff", 3));
}

TEST(EncryptReq, BlocksSealedInPlaceEmptyStaysEmpty) {
  const auto key = TestKey();
  proto::Write req;
  req.set_inode(3);
  auto* b0 = req.add_blocks();
  b0->set_offset(4);
  b0->set_data(std::string(4096, 'q'));
  req.add_blocks()->set_offset(5);
  ASSERT_TRUE(EncryptReq(req, &key));
  EXPECT_EQ(req.blocks(0).data().size(), 4112u);
  EXPECT_EQ(req.blocks(0).offset(), 4u);
  EXPECT_TRUE(req.blocks(1).data().empty());
  auto plain = crypt::Decrypt(crypt::AsBytes(req.blocks(0).data()), key);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), std::string(4096, 'q'));
}

TEST(EncryptReq, MessagesWithoutSuchFieldsUntouched) {
  const auto key = TestKey();
  proto::CachedRead req;
  req.set_inode(1);
  req.set_fuuid("abc");
  auto* h = req.add_offsets();
  h->set_offset(2);
  h->set_hash("hash");
  proto::CachedRead before = req;
  ASSERT_TRUE(EncryptReq(req, &key));
  EXPECT_EQ(req.SerializeAsString(), before.SerializeAsString());
}

TEST(EncryptReq, MissingKeyRefusedOnlyWhenSomethingToSeal) {
  proto::GetStat root;
  root.set_path("/");
  EXPECT_TRUE(EncryptReq(root, nullptr));
  proto::GetStat named;
  named.set_path("/x");
  auto r = EncryptReq(named, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, kNoContentKey);
  proto::Signin signin;
  signin.mutable_data()->set_keyid(4);
  EXPECT_TRUE(EncryptReq(signin, nullptr));
}

TEST(DecryptRes, ReaddirStopsAtFirstBadName) {
  const auto key = TestKey();
  proto::ReaddirRes res;
  res.add_nodes()->set_name(Sealed("one", key));
  res.add_nodes()->set_name("not base64!");
  res.add_nodes()->set_name(Sealed("three", key));
  auto r = DecryptRes(res, &key);
  EXPECT_FALSE(r);
  EXPECT_EQ(res.nodes(0).name(), "one");
  EXPECT_EQ(res.nodes(1).name(), "not base64!");
  EXPECT_EQ(res.nodes(2).name(), Sealed("three", key));
}

TEST(DecryptRes, NamesAndBlocksFailures) {
  const auto key = TestKey();
  auto otherKey = key;
  otherKey[0] ^= 1;
  struct Case {
    const char* what;
    std::string name;
  } cases[] = {
      {"empty name is too short for a tag", ""},
      {"sealed under another key", Sealed("x", otherKey)},
      {"padded base64", Sealed("x", key) + "="},
  };
  for (const auto& c : cases) {
    proto::ReaddirRes res;
    res.add_nodes()->set_name(c.name);
    EXPECT_FALSE(DecryptRes(res, &key)) << c.what;
  }

  proto::ReadRes read;
  read.add_blocks()->set_offset(0);  // empty data: returned empty
  auto sealed = crypt::Encrypt(crypt::AsBytes("hello"), key);
  read.add_blocks()->set_data(std::string(sealed->begin(), sealed->end()));
  ASSERT_TRUE(DecryptRes(read, &key));
  EXPECT_TRUE(read.blocks(0).data().empty());
  EXPECT_EQ(read.blocks(1).data(), "hello");

  read.mutable_blocks(1)->mutable_data()->back() ^= 1;  // tag no longer authenticates
  read.mutable_blocks(1)->set_data(std::string(sealed->begin(), sealed->end() - 1) + "\x01");
  EXPECT_FALSE(DecryptRes(read, &key));
}

TEST(CheckUtf8, RefusesInvalidTextAnywhere) {
  proto::Setxattr ok;
  ok.set_name("user.\xc3\xa9t\xc3\xa9");
  ok.set_value("\xff\xfe");  // bytes, not text
  EXPECT_TRUE(CheckUtf8(ok));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82"}) {
    proto::Setxattr req;
    req.set_name(bad);
    EXPECT_FALSE(CheckUtf8(req)) << bad;
  }
  proto::ReaddirRes nested;
  nested.add_nodes()->set_name("\xff");
  EXPECT_FALSE(CheckUtf8(nested));
}

}  // namespace
}  // namespace tovelcli
