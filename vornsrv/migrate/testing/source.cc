/*
 * Builds a source directory by running a test server on it and sending it ordinary client calls,
 * while noting in SourceContents what a copy must later reproduce. Enrol makes the accounts' keys,
 * and WriteFile sends blocks and records them with the size the server reports. DirectoryContents
 * fingerprints a directory, so that a test can compare it before and after a run.
 */
#include "vornsrv/migrate/testing/source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vornsrv/codes.h"

namespace vornsrv::migrate {
namespace {

using testing::Client;

std::string Bytes(uint64_t seed, size_t len) {
  std::string s(len, '\0');
  // Repeatable data that differs by seed: seed 1 starts with 131. The i / 251 term breaks the
  // 256-byte cycle of i * 7, so byte 256 is 132 and not 131 again.
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((seed * 131 + i * 7 + i / 251) & 0xff);
  return s;
}

// Writes the blocks and records the file as the server then has it.
void WriteFile(Client& c, SourceFile& f, std::map<uint64_t, std::string> blocks) {
  proto::Write w;
  w.set_inode(f.inode);
  for (auto& [i, d] : blocks) {
    auto* b = w.add_blocks();
    b->set_offset(i);
    b->set_data(d);
  }
  EXPECT_EQ(c.Call<proto::WriteRes>(w), kOk);
  proto::GetStat g;
  g.set_inode(f.inode);
  proto::GetStatRes st;
  EXPECT_EQ(c.Call(g, st), kOk);
  f.size = st.stat().size();
  // merge keeps an entry that is already there, so f.blocks would go stale if an index were
  // written twice; each file here is written once.
  f.blocks.merge(blocks);
}

// Enrols a new key for the account with a key check; answers the identity.
testing::Identity Enrol(testing::TestServer& srv, const std::string& code, char check) {
  auto key = tovel::crypt::NewSigningKey();
  EXPECT_TRUE(key);
  testing::Identity id{std::move(*key), 0, 0};
  proto::SignupRes up;
  EXPECT_EQ(srv.Connect()->Call(testing::MakeSignup(id.key, code, testing::Now(), std::string(32, check)), up), kOk);
  id.keyId = up.keyid();
  id.accId = up.accid();
  return id;
}

}  // namespace

SourceContents FillSource(const std::string& dir) {
  SourceContents out;
  ServerOptions opts;
  opts.dataDir = dir;
  testing::TestServer srv(opts);
  constexpr uint32_t kFile = 0x81a4, kDir = 0x41ed, kLink = 0xa1ff;

  out.id = Enrol(srv, srv.AddUser("src@example.org", "Src", "laptop", 0, Format::V2), 'k');
  out.accId = out.id.accId;
  auto c = srv.Connect();
  EXPECT_EQ(c->Signin(out.id, testing::Now()), kOk);

  // A file made before the directory it is moved into.
  SourceFile& moved = out.files["/docs/moved"];
  // The reference stays valid while more files are added, since std::map does not move its
  // entries.
  moved = {out.accId, c->NewNode("/early", kFile), 0, {}};
  out.inodes["/docs"] = c->NewNode("/docs", kDir);
  auto rename = proto::Rename();
  rename.set_oldpath("/early");
  rename.set_newpath("/docs/moved");
  EXPECT_EQ(c->Call<proto::RenameRes>(rename), kOk);
  out.inodes["/docs/moved"] = moved.inode;
  WriteFile(*c, moved, {{0, Bytes(1, 4124)}, {1, Bytes(2, 1000)}});
  proto::Setxattr x;
  x.set_path("/docs/moved");
  x.set_name("user.tag");
  x.set_value("quarterly");
  EXPECT_EQ(c->Call<proto::SetxattrRes>(x), kOk);

  SourceFile& big = out.files["/big"];
  big = {out.accId, c->NewNode("/big", kFile), 0, {}};
  out.inodes["/big"] = big.inode;
  std::map<uint64_t, std::string> many;
  for (uint64_t i = 0; i < 40; ++i) many[i] = Bytes(100 + i, 4124);
  WriteFile(*c, big, many);

  // Recorded in inodes alone, as files lists only those with blocks.
  out.inodes["/empty"] = c->NewNode("/empty", kFile);
  SourceFile& link = out.files["/latest"];
  link = {out.accId, c->NewNode("/latest", kLink), 0, {}};
  out.inodes["/latest"] = link.inode;
  WriteFile(*c, link, {{0, Bytes(7, 60)}});
  srv.AddCode("src@example.org", "unused", testing::Now());

  testing::Identity other = Enrol(srv, srv.AddUser("other@example.org", "Other"), 'o');
  auto d = srv.Connect();
  EXPECT_EQ(d->Signin(other, testing::Now()), kOk);
  SourceFile& f = out.files["other:/f"];
  f = {other.accId, d->NewNode("/f", kFile), 0, {}};
  // Index 1 is left out on purpose, so that the file has a hole which a copy must keep.
  WriteFile(*d, f, {{0, Bytes(9, 4112)}, {2, Bytes(10, 4112)}, {3, Bytes(11, 20)}});
  // Stopped before returning, so that this server no longer has dir open when the caller reads it.
  srv.Stop();
  return out;
}

std::map<std::string, std::string> DirectoryContents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[std::filesystem::relative(e.path(), dir).string()] =
        tovel::crypt::HexEncode(tovel::crypt::Sha256(tovel::crypt::AsBytes(ss.str())));
  }
  return out;
}

}  // namespace vornsrv::migrate
