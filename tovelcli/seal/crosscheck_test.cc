// v2 as Python's `cryptography` (AESGCM, AESSIV, HKDF) sees it, given only
// the content key and the layout documented in format.h: what the layer
// sends through a real client opens there, and what Python seals opens here.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "tovelcli/testing/client_harness.h"
#include "tovellib/codec.h"
#include "tovellib/crypt/testing/python_script.h"

namespace tovelcli::seal {
namespace {

namespace crypt = tovel::crypt;
using tovelcli::testing::ClientHarness;
using tovelcli::testing::PeerConn;
using tovelcli::testing::ScriptedPeer;

// The first line is the content key; then one request per line, answered
// with the hex of the result ("-" when empty) or "refused".
constexpr char kScript[] = R"(
import sys, base64, os
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, AESSIV
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
key = bytes.fromhex(sys.stdin.readline().strip())
def derive(label, n):
    return HKDF(hashes.SHA256(), n, None, label.encode()).derive(key)
block, name, value = derive("vorn v2 block key", 32), derive("vorn v2 name key", 64), derive("vorn v2 xattr value key", 32)
b64d = lambda t: base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))
b64e = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=")
be = lambda n: int(n).to_bytes(8, "big")
for line in sys.stdin:
    f = line.split()
    try:
        if f[0] == "name":
            out = AESSIV(name).decrypt(b64d(f[1]), None)
        elif f[0] == "xname":
            out = AESSIV(name).decrypt(b64d(f[1]), [b"xattr"])
        elif f[0] == "block":
            s = bytes.fromhex(f[3])
            out = AESGCM(block).decrypt(s[:12], s[12:], be(f[1]) + be(f[2]))
        elif f[0] == "value":
            s = bytes.fromhex(f[3])
            out = AESGCM(value).decrypt(s[:12], s[12:], be(f[1]) + bytes.fromhex(f[2]))
        elif f[0] == "sealname":
            out = b64e(AESSIV(name).encrypt(bytes.fromhex(f[1]), None))
        elif f[0] == "sealblock":
            n = os.urandom(12)
            out = n + AESGCM(block).encrypt(n, bytes.fromhex(f[3]), be(f[1]) + be(f[2]))
        print(out.hex() or "-")
    except Exception:
        print("refused")
)";

// Writes an empty string as "-", the mark the script prints for an empty result, so a field never
// disappears when the script splits a request on whitespace.
std::string Hx(std::string_view s) { return s.empty() ? "-" : crypt::HexEncode(crypt::AsBytes(s)); }
// Text that does not decode comes back wrapped: an answer of "refused" becomes "<not hex:
// refused>", so a comparison fails with a readable message instead of dereferencing an empty
// result.
std::string Unhex(const std::string& h) {
  auto b = crypt::HexDecode(h);
  return b ? std::string(b->begin(), b->end()) : "<not hex: " + h + ">";
}

// The key on the first line, then one request per line.
std::vector<std::string> RunPython(const crypt::Key& key, const std::vector<std::string>& requests) {
  // The script reads the key with its own readline before it loops over the rest, so the key has
  // to come first. Each request then prints one line, which is why answers can be matched to
  // requests by position.
  std::vector<std::string> lines{crypt::HexEncode(key)};
  lines.insert(lines.end(), requests.begin(), requests.end());
  return crypt::testing::RunPythonScript(kScript, lines);
}

// Answers every request with the response set for its type (empty when
// none) and keeps every request it got.
class Recorder {
 public:
  // Stored under the hash of the type's name, the same value a packet carries in funchash, so
  // Serve can look the answer up without decoding the request. A second call for a type replaces
  // the first answer.
  void Answer(const std::string& type, const google::protobuf::Message& res) {
    std::lock_guard lock(mu_);
    answers_[tovel::FuncHashOfName(type)] = res.SerializeAsString();
  }
  void Serve(PeerConn& c) {
    // Runs until Recv yields nothing more.
    while (auto p = c.Recv()) {
      proto::Packet out;
      // The reply repeats the request's id, which ties it to the call that is waiting for it.
      out.set_id(p->id());
      {
        // The request is stored before its reply goes out, so once a remote call has returned,
        // Last already sees what it sent. The lock ends before SendRaw and is not held while
        // writing to the connection.
        std::lock_guard lock(mu_);
        seen_.push_back(*p);
        // A type without an answer gets an empty string here, and protobuf parses empty data as a
        // message with every field at its default. That is enough for NewNode and Write in this
        // test.
        out.set_data(answers_[p->funchash()]);
      }
      c.SendRaw(*tovel::FramePacket(out));
    }
  }
  template <class Req>
  Req Last(const std::string& type) {
    // Goes through the requests from oldest to newest and parses each match over the one before,
    // so the newest wins. When nothing matches, the result is a default message, which the
    // caller's checks on its contents then expose.
    std::lock_guard lock(mu_);
    Req req;
    for (auto& p : seen_)
      if (p.funchash() == tovel::FuncHashOfName(type)) req.ParseFromString(p.data());
    return req;
  }

 private:
  // Guards both containers below: the test sets answers and reads requests while Serve may be
  // using them.
  std::mutex mu_;
  std::map<uint64_t, std::string> answers_;
  std::vector<proto::Packet> seen_;
};

// Runs in two halves around one Python process: first the layer sends and the recorder captures
// the sealed bytes, then Python opens those and seals new ones, which the recorder serves back for
// the layer to open.
TEST(SealCrossCheck, V2OverTheWireOpensWithPythonAndTheOtherWayRound) {
  if (!crypt::testing::PythonCryptographyPresent()) GTEST_SKIP() << "python3-cryptography not installed";
  Recorder server;
  ScriptedPeer peer([&](PeerConn& c) { server.Serve(c); });
  ClientHarness h(Format::V2);
  h.Start(peer);
  auto& remote = h.remote();

  // What the layer sends.
  ASSERT_TRUE(remote.NewNode("/Documents/naïve.txt", 0100644));
  // Eight different bytes, so that a wrong byte order in the associated data cannot go unnoticed.
  const uint64_t inode = 0x0102030405060708;
  const std::string text = "hello, private world";
  // A short block of 20 bytes and two full blocks of equal content at different indexes; the equal
  // pair serves the comparison of ciphertexts below.
  std::vector<FileBlock> blocks = {{0, text}, {9, std::string(4096, '\0')}, {10, std::string(4096, '\0')}};
  ASSERT_TRUE(remote.Write(inode, blocks));
  // Setxattr first asks for the path's inode with GetStat, and an answer without an inode would
  // fail the call. The 42 set here is the inode that the "value" requests below must name.
  proto::GetStatRes stat;
  stat.mutable_stat()->set_inode(42);
  server.Answer("GetStat", stat);
  ASSERT_TRUE(remote.Setxattr("/Documents/naïve.txt", "user.tag", "secret value", 0));
  auto path = server.Last<proto::NewNode>("NewNode").path();
  auto write = server.Last<proto::Write>("Write");
  auto setxattr = server.Last<proto::Setxattr>("Setxattr");
  ASSERT_EQ(write.blocks_size(), 3);
  // 12 bytes of nonce, 4096 of ciphertext and 16 of tag.
  EXPECT_EQ(write.blocks(1).data().size(), 4124u);
  EXPECT_NE(write.blocks(1).data(), write.blocks(2).data());  // equal plain blocks, different ciphertexts
  // Skips the nonce: the whole blocks would differ by their nonces alone, this shows that the
  // encrypted part differs as well.
  EXPECT_NE(write.blocks(1).data().substr(12), write.blocks(2).data().substr(12));
  // The base64url alphabet has no '/', so the sealed path keeps exactly the two separators of the
  // plain one, and cutting at them below is exact.
  ASSERT_EQ(std::count(path.begin(), path.end(), '/'), 2);
  // For "/AAA/BBB" the last slash is at 4, so dir takes 3 characters from position 1, "AAA", and
  // file takes the rest from 5, "BBB".
  const std::string dir = path.substr(1, path.rfind('/') - 1), file = path.substr(path.rfind('/') + 1);

  // What Python seals.
  const std::string planted(4000, 'p');
  // The order matters: the checks below pick answers by index, 0 to 7 for what the layer sealed, 8
  // and 9 for what Python sealed.
  std::vector<std::string> requests = {
      "name " + dir,
      "name " + file,
      fmt::format("block {} 0 {}", inode, Hx(write.blocks(0).data())),
      fmt::format("block {} 9 {}", inode, Hx(write.blocks(1).data())),
      fmt::format("block {} 1 {}", inode, Hx(write.blocks(0).data())),  // at another index: refused
      "xname " + setxattr.name(),
      fmt::format("value 42 {} {}", Hx("user.tag"), Hx(setxattr.value())),
      fmt::format("value 43 {} {}", Hx("user.tag"), Hx(setxattr.value())),  // another inode: refused
      "sealname " + Hx("из Python"),
      fmt::format("sealblock 77 3 {}", Hx(planted)),
  };
  const auto answers = RunPython(h.key(), requests);
  // Has to stop the test on failure, since the lines below index into answers.
  ASSERT_EQ(answers.size(), requests.size());
  EXPECT_EQ(Unhex(answers[0]), "Documents");
  EXPECT_EQ(Unhex(answers[1]), "naïve.txt");
  EXPECT_EQ(Unhex(answers[2]), text);
  EXPECT_EQ(Unhex(answers[3]), std::string(4096, '\0'));
  // The bytes are those of answers[2], asked for at index 1 instead of 0: the associated data
  // differs, so the tag does not verify.
  EXPECT_EQ(answers[4], "refused");
  EXPECT_EQ(Unhex(answers[5]), "user.tag");
  EXPECT_EQ(Unhex(answers[6]), "secret value");
  EXPECT_EQ(answers[7], "refused");

  proto::ReaddirRes listing;
  // The script prints the hex of the base64url text, so one Unhex gives the name just as it
  // travels in a listing.
  listing.add_nodes()->set_name(Unhex(answers[8]));
  server.Answer("Readdir", listing);
  auto names = remote.Readdir("/", 1);
  ASSERT_TRUE(names) << names.error().msg;
  ASSERT_EQ(names->nodes.size(), 1u);
  EXPECT_EQ(names->nodes[0].name(), "из Python");

  proto::ReadRes read;
  auto* b = read.add_blocks();
  // Must equal the index given to "sealblock": the layer opens a block under the offset that comes
  // back with it.
  b->set_offset(3);
  // Nonce, ciphertext and tag as Python joined them: 12 + 4000 + 16 = 4028 bytes.
  b->set_data(Unhex(answers[9]));
  server.Answer("Read", read);
  auto got = remote.Read(77, 3, 1);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->at(0).data, planted);
  // The recorder gives the same answer to any Read, so the block sealed for inode 77 comes back
  // and is opened under 78.
  EXPECT_FALSE(remote.Read(78, 3, 1));  // the same block claimed for another file
  h.Stop();
}

}  // namespace
}  // namespace tovelcli::seal
