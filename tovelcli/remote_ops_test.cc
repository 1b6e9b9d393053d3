// Every remote operation: the request it sends (seen by the peer, decrypted
// here) and how it maps the response, as one table.
#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "tovelcli/ftpclient.h"
#include "tovelcli/testing/client_harness.h"
#include "tovellib/codec.h"

namespace tovelcli {
namespace {

namespace pb = google::protobuf;
namespace crypt = tovel::crypt;
using testing::ClientHarness;
using testing::PeerConn;
using testing::ScriptedPeer;

// The peer answers every request with the bytes the test set last.
class Exchange {
 public:
  void SetResponse(std::string bytes) {
    std::lock_guard lock(mu_);
    response_ = std::move(bytes);
  }
  // Runs until Recv yields nothing. It records the request and copies the reply in one locked
  // step, then sends outside the lock. As last_ is stored before the reply goes out, a caller that
  // has its answer finds its own request in Last().
  void Serve(PeerConn& c) {
    while (auto p = c.Recv()) {
      proto::Packet out;
      {
        std::lock_guard lock(mu_);
        last_ = *p;
        out.set_id(p->id());
        out.set_data(response_);
      }
      // Framing the packet by hand lets response_ be any bytes, whatever the request's type; the
      // refusal test relies on this when it answers every operation with a Pong.
      c.SendRaw(*tovel::FramePacket(out));
    }
  }
  // A copy, taken under the lock, so the caller can parse it while the peer goes on serving.
  proto::Packet Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  // Guards response_ and last_, which the test and the serving peer both touch.
  std::mutex mu_;
  std::string response_;
  proto::Packet last_;
};

// Callers pass the harness's key, so a reply built here opens in the layer under test.
std::string Seal(std::string_view plain, const crypt::Key& key) {
  auto c = crypt::Encrypt(crypt::AsBytes(plain), key);
  return std::string(c->begin(), c->end());
}

// Replaces ENC(x) by the encrypted, base64url name x and SEALED(x) by the
// escaped encrypted bytes of x, so tables can hold readable plain text.
std::string Expand(std::string text, const crypt::Key& key) {
  // Each replacement restarts the search at the front; for ENC( this ends because base64url text
  // holds no parenthesis. The plain text runs to the first ')', so it can't contain one itself.
  for (const char* tag : {"ENC(", "SEALED("}) {
    for (size_t at; (at = text.find(tag)) != std::string::npos;) {
      size_t open = at + std::strlen(tag), close = text.find(')', open);
      std::string plain = text.substr(open, close - open);
      std::string sealed = Seal(plain, key);
      // A name is a text field and takes base64url as it is; block data is raw bytes, which the
      // protobuf text format reads back in escaped form.
      std::string repl = tag[0] == 'E' ? crypt::Base64UrlEncode(crypt::AsBytes(sealed)) : pb::CEscape(sealed);
      text.replace(at, close + 1 - at, repl);
    }
  }
  return text;
}

// Builds an empty message from its name at run time, through the descriptors of the generated
// code. Null when there is no such message, which RequestsAndResultMapping uses to find operations
// without a Res type of their own. The caller owns the result.
std::unique_ptr<pb::Message> NewMessage(const std::string& type) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("proto." + type);
  if (!d) return nullptr;
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Undoes the field encryption on a request as the peer received it.
void OpenRequest(pb::Message& req, const crypt::Key& key) {
  // Reflection lets one function serve all the request types: fields a type lacks are skipped.
  // Paths and block data are opened; other fields, such as an attribute's name and value, are
  // compared as they were sent.
  const pb::Reflection* r = req.GetReflection();
  for (const char* name : {"path", "oldpath", "newpath"}) {
    const pb::FieldDescriptor* f = req.GetDescriptor()->FindFieldByName(name);
    if (!f) continue;
    std::string sealed = r->GetString(req, f), plain;
    size_t begin = 0;
    // Opens a path component by component and keeps the slashes, which base64url text can't
    // contain. In "/X/Y" the empty piece before the first slash adds nothing, then follow '/', X
    // opened, '/' and Y opened; "/" stays "/".
    for (;;) {
      size_t slash = sealed.find('/', begin);
      std::string comp = sealed.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
      if (!comp.empty()) {
        auto raw = crypt::Base64UrlDecode(comp);
        // ASSERT leaves just this function: the field stays sealed and Run goes on to compare it.
        ASSERT_TRUE(raw) << comp;
        auto p = crypt::Decrypt(*raw, key);
        ASSERT_TRUE(p) << comp;
        plain.append(p->begin(), p->end());
      }
      if (slash == std::string::npos) break;
      plain += '/';
      begin = slash + 1;
    }
    r->SetString(&req, f, plain);
  }
  const pb::FieldDescriptor* blocks = req.GetDescriptor()->FindFieldByName("blocks");
  if (!blocks) return;
  for (int i = 0; i < r->FieldSize(req, blocks); ++i) {
    // The cast holds because the generated factory made the message, and its blocks field repeats
    // proto::FileBlock.
    auto* b = static_cast<proto::FileBlock*>(r->MutableRepeatedMessage(&req, blocks, i));
    // An empty block is sent empty, not sealed, so there is nothing to decrypt; it is the 0 in the
    // Write case's sealed=20,0,17.
    if (b->data().empty()) continue;
    auto p = crypt::Decrypt(crypt::AsBytes(b->data()), key);
    ASSERT_TRUE(p);
    b->set_data(std::string(p->begin(), p->end()));
  }
}

// A refusal also shows the code it carries.
std::string Err(const tovel::Error& e) {
  return "error: " + e.msg + (e.code != 0 ? fmt::format(" code={}", e.code) : "");
}
// An absent stat and one with all fields at zero must read differently: the first gives "none",
// the second an empty text.
std::string Text(const std::optional<proto::Stat>& s) { return s ? s->ShortDebugString() : "none"; }
template <class T>
std::string Code(const Result<T>& r) {
  return r ? fmt::format("code={}", *r) : Err(r.error());
}
std::string CodeAndStat(const Result<StatReply>& r) {
  return r ? fmt::format("code={} stat={}", r->code, Text(r->stat)) : Err(r.error());
}

// One row: the call to make, the request it must put on the wire, the reply to give and the
// outcome. The lambdas turn results of different types into text, so that one loop can compare
// them all.
struct OpCase {
  // Also picks the reply type, by appending "Res".
  const char* type;  // request type name
  std::function<std::string(FtpClient&, RemoteOps&)> call;  // the carrier (sign-up, sign-in) and the layer
  // Parsed into the request type, so an empty text stands for a request with every field at its
  // default.
  const char* wantRequest;  // text format, plain text
  const char* response;     // text format; ENC()/SEALED() expanded
  const char* wantResult;
};

// The rows are built before a fixture exists and so can't capture its peer; SentSizes reaches it
// through this pointer, which is valid only while a RemoteOps test runs.
Exchange* gExchange = nullptr;  // the running case's peer

// The sizes of the blocks of the last Write or Truncate request, as sent
// (sealed), comma-separated; the caller's blocks stay plain.
std::string SentSizes(const std::vector<FileBlock>& caller, const std::vector<FileBlock>& plain) {
  // Returned as text instead of asserted, so that a changed block shows up as a mismatch with the
  // row's wantResult.
  if (caller != plain) return "the caller's blocks changed";
  proto::Packet p = gExchange->Last();
  google::protobuf::RepeatedPtrField<proto::FileBlock> blocks;
  // Packet data doesn't name its own type, and the bytes of one message may parse as another, so
  // the hash is checked first.
  if (proto::Write w; p.funchash() == tovel::FuncHashOfName("Write") && w.ParseFromString(p.data()))
    blocks = w.blocks();
  if (proto::Truncate t; p.funchash() == tovel::FuncHashOfName("Truncate") && t.ParseFromString(p.data()))
    blocks = t.blocks();
  std::string out;
  for (const auto& b : blocks) out += (out.empty() ? "" : ",") + std::to_string(b.data().size());
  return out;
}

// Many replies carry a negative code on purpose: operations with a code in their result hand it
// back, while Signup, GetStatfs, Truncate, Read and Flush have no place for it and must succeed
// regardless. The table has to stay above the fixture named RemoteOps, which hides the interface
// of that name in this namespace.
const OpCase kCases[] = {
    {"Signup",
     [](FtpClient& c, RemoteOps&) {
       proto::Signup_Data d;
       d.set_publickey("pk");
       d.set_code("\x01\x02");
       d.mutable_time()->set_seconds(5);
       auto r = c.Signup(d, "sig");
       return r ? fmt::format("keyId={} accId={} email={}", r->keyId, r->accId, r->email) : Err(r.error());
     },
     R"(data { publicKey: "pk" code: "\001\002" time { seconds: 5 } } sign: "sig")",
     R"(h { code: -3 } keyId: 11 accId: 12 email: "a@b")", "keyId=11 accId=12 email=a@b"},
    {"Signin",
     [](FtpClient& c, RemoteOps&) {
       proto::Signin_Data d;
       d.set_keyid(4);
       d.mutable_time()->set_seconds(6);
       auto r = c.Signin(d, "s");
       return r ? r->nickname + "," + r->label : Err(r.error());
     },
     R"(data { keyId: 4 time { seconds: 6 } } sign: "s")", R"(label: "L" nickname: "N")", "N,L"},
    {"GetStatfs",
     [](FtpClient&, RemoteOps& c) {
       auto r = c.GetStatfs();
       return r ? (*r ? (*r)->ShortDebugString() : "none") : Err(r.error());
     },
     "", "h { code: -1 } statfs { bsize: 4096 numBlks: 10 namemax: 255 }", "bsize: 4096 numBlks: 10 namemax: 255"},
    {"GetStatfs",
     [](FtpClient&, RemoteOps& c) {
       // An empty reply is no failure: the call succeeds without a statfs.
       auto r = c.GetStatfs();
       return r ? (*r ? (*r)->ShortDebugString() : "none") : Err(r.error());
     },
     "", "", "none"},
    {"NewNode", [](FtpClient&, RemoteOps& c) { return CodeAndStat(c.NewNode("/d/n", 0100644)); },
     R"(path: "/d/n" mode: 33188)", "h { code: -4 } inode: 9", "code=-4 stat=none"},
    {"NewNode", [](FtpClient&, RemoteOps& c) { return CodeAndStat(c.NewNode("/d/n", 0100644)); },
     R"(path: "/d/n" mode: 33188)", "inode: 9 stat { inode: 9 mode: 33188 size: 0 xattrs: 2 }",
     "code=0 stat=inode: 9 mode: 33188 xattrs: 2"},
    {"RemoveNode", [](FtpClient&, RemoteOps& c) { return Code(c.RemoveNode("/x", true)); }, R"(path: "/x" dir: true)",
     "h { code: -7 }", "code=-7"},
    {"OpenNode",
     [](FtpClient&, RemoteOps& c) {
       auto r = c.OpenNode("/f", false);
       return r ? fmt::format("code={} inode={}", r->code, r->inode) : Err(r.error());
     },
     R"(path: "/f")", "inode: 77", "code=0 inode=77"},
    {"Readdir",
     [](FtpClient&, RemoteOps& c) {
       // The request identifies the directory by inode alone, so this path must not turn up in it.
       // Node b comes without a stat and reads as inode 0.
       auto r = c.Readdir("/not/sent", 5);
       if (!r) return Err(r.error());
       std::string s = fmt::format("code={} stat={} nodes=", r->code, Text(r->stat));
       for (auto& n : r->nodes) s += fmt::format("{}({}),", n.name(), n.stat().inode());
       return s;
     },
     "inode: 5", R"t(h { code: -5 } stat { inode: 5 } nodes { name: "ENC(a)" stat { inode: 6 } } nodes { name: "ENC(b)" })t",
     "code=-5 stat=inode: 5 nodes=a(6),b(0),"},
    {"Readdir",
     [](FtpClient&, RemoteOps& c) {
       // "!!" is not base64url. One unreadable name fails the whole listing; the entry is not just
       // dropped.
       auto r = c.Readdir("/", 5);
       return r ? fmt::format("code={} nodes={}", r->code, r->nodes.size()) : Err(r.error());
     },
     "inode: 5", R"t(nodes { name: "ENC(a)" } nodes { name: "!!" } nodes { name: "ENC(c)" })t",
     "error: illegal base64 data at input byte 0"},
    {"GetStat",
     [](FtpClient&, RemoteOps& c) {
       auto r = c.GetStat("/a/b", 3);
       return r ? fmt::format("code={} stat={}", r->code, Text(r->stat)) : Err(r.error());
     },
     R"(path: "/a/b" inode: 3)", "h { code: -2 }", "code=-2 stat=none"},
    {"GetStat",
     [](FtpClient&, RemoteOps& c) {
       auto r = c.GetStat("/", 1);
       return r ? fmt::format("code={} stat={}", r->code, Text(r->stat)) : Err(r.error());
     },
     R"(path: "/" inode: 1)", "stat { inode: 1 mode: 16877 size: 10 mtime { seconds: 3 } }",
     "code=0 stat=inode: 1 mode: 16877 mtime { seconds: 3 } size: 10"},
    {"Rename", [](FtpClient&, RemoteOps& c) { return Code(c.Rename("/a", "/b/a")); }, R"(oldpath: "/a" newpath: "/b/a")",
     "h { code: -9 }", "code=-9"},
    {"Truncate",
     [](FtpClient&, RemoteOps& c) {
       // 9000 bytes take three blocks of 4096, the last at index 2, hence offset 2 and numBlks 3.
       // Sealing adds 16 bytes here, so the four of "tail" go out as 20.
       const std::vector<FileBlock> plain = {{2, "tail"}};
       auto blocks = plain;
       auto r = c.Truncate(4, 2, blocks, 3, 9000);
       return r ? fmt::format("ok sealed={}", SentSizes(blocks, plain)) : Err(r.error());
     },
     R"(inode: 4 offset: 2 blocks { offset: 2 data: "tail" } numBlks: 3 size: 9000)", "h { code: -3 }",
     "ok sealed=20"},
    {"Read",
     [](FtpClient&, RemoteOps& c) {
       // The reply mixes a sealed block, which is opened, with one that has no data, which comes
       // back as an empty block and not as an error.
       auto r = c.Read(8, 0, 2);
       if (!r) return Err(r.error());
       std::string s;
       for (auto& b : *r) s += fmt::format("{}:{},", b.offset, b.data);
       return s;
     },
     "inode: 8 count: 2", R"t(h { code: -6 } blocks { offset: 0 data: "SEALED(hello)" } blocks { offset: 1 })t",
     "0:hello,1:,"},
    {"Read",
     [](FtpClient&, RemoteOps& c) {
       // A block that fails authentication fails the whole read; no partial result comes back.
       auto r = c.Read(8, 3, 1);
       return r ? fmt::format("{} blocks", r->size()) : Err(r.error());
     },
     "inode: 8 offset: 3 count: 1", R"(blocks { offset: 3 data: "not sealed by us" })",
     "error: cipher: message authentication failed"},
    {"Write",
     [](FtpClient&, RemoteOps& c) {
       // The sizes on the wire are 4+16, 0 and 1+16. The result is 3, the number of blocks passed
       // in, although the reply's count says 1.
       const std::vector<FileBlock> plain = {{0, "abcd"}, {1, ""}, {2, "x"}};
       auto blocks = plain;
       auto r = c.Write(8, blocks);
       return r ? fmt::format("n={} sealed={}", *r, SentSizes(blocks, plain)) : Err(r.error());
     },
     R"(inode: 8 blocks { offset: 0 data: "abcd" } blocks { offset: 1 } blocks { offset: 2 data: "x" })",
     "count: 1", "n=3 sealed=20,0,17"},
    {"Flush",
     [](FtpClient&, RemoteOps& c) {
       // -9999 is the last code that isn't a refusal, so Flush still succeeds; -10000 turns it
       // into an error in the refusal test below.
       auto r = c.Flush(5);
       return r ? std::string("ok") : Err(r.error());
     },
     "inode: 5", "h { code: -9999 }", "ok"},
    {"Release", [](FtpClient&, RemoteOps& c) { return Code(c.Release(5, true)); }, "inode: 5 dir: true", "h { code: -1 }",
     "code=-1"},
    {"Setxattr", [](FtpClient&, RemoteOps& c) { return Code(c.Setxattr("/f", "user.a", std::string("v\0", 2), -2)); },
     R"(path: "/f" name: "user.a" value: "v\000" flags: -2)", "h { code: -8 }", "code=-8"},
    {"Getxattr",
     [](FtpClient&, RemoteOps& c) {
       // Escaped, since a value may hold bytes that don't print, like \001 here.
       auto r = c.Getxattr("/f", "user.a");
       return r ? fmt::format("code={} value={}", r->code, pb::CEscape(r->value)) : Err(r.error());
     },
     R"(path: "/f" name: "user.a")", R"(value: "\001x")", R"(code=0 value=\001x)"},
    {"Removexattr", [](FtpClient&, RemoteOps& c) { return Code(c.Removexattr("/f", "user.a")); },
     R"(path: "/f" name: "user.a")", "h { code: -8 }", "code=-8"},
    {"Listxattr",
     [](FtpClient&, RemoteOps& c) {
       auto r = c.Listxattr("/f");
       return r ? fmt::format("code={} names={}", r->code, fmt::join(r->names, ",")) : Err(r.error());
     },
     R"(path: "/f")", R"(names: "a" names: "b")", "code=0 names=a,b"},
    {"Chmod", [](FtpClient&, RemoteOps& c) { return CodeAndStat(c.Chmod("/f", 0755)); }, R"(path: "/f" mode: 493)", "h { code: -9999 }",
     "code=-9999 stat=none"},
    {"Utimens", [](FtpClient&, RemoteOps& c) { return CodeAndStat(c.Utimens("/f", {-2, 500000000}, {3, 7})); },
     R"(path: "/f" atime { seconds: -2 nanos: 500000000 } mtime { seconds: 3 nanos: 7 })",
     "stat { inode: 9 mode: 33188 mtime { seconds: 3 nanos: 7 } }", "code=0 stat=inode: 9 mode: 33188 mtime { seconds: 3 nanos: 7 }"},
    {"Chflags", [](FtpClient&, RemoteOps& c) { return CodeAndStat(c.Chflags("/f", 0x8000)); }, R"(path: "/f" flags: 32768)",
     "h { code: 3 }", "code=3 stat=none"},
    {"Setcrtime", [](FtpClient&, RemoteOps& c) { return CodeAndStat(c.Setcrtime("/f", {10, 0})); }, R"(path: "/f" time { seconds: 10 })",
     "h { code: -2 }", "code=-2 stat=none"},
    {"Setchgtime", [](FtpClient&, RemoteOps& c) { return CodeAndStat(c.Setchgtime("/f", {-1, 999999999})); },
     R"(path: "/f" time { seconds: -1 nanos: 999999999 })", "", "code=0 stat=none"},
};

// From here on the name RemoteOps means this fixture, not the interface. Each test gets its own
// peer and client, joined in SetUp, and Run sends one row at a time through them.
class RemoteOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new fixture is made for each test, so the pointer the table's lambdas use has to move to
    // its exchange.
    gExchange = &exchange_;
    h_.Start(peer_);
  }

  // Runs one case with the given response bytes; checks the request the peer got.
  std::string Run(const OpCase& tc, const std::string& response) {
    // Set before the call, because the peer answers as soon as the request arrives.
    exchange_.SetResponse(response);
    // Signup and Signin go to the client, the other rows to the layer; the row's lambda picks the
    // one it needs.
    std::string got = tc.call(h_.client(), h_.remote());
    proto::Packet seen = exchange_.Last();
    EXPECT_EQ(seen.funchash(), tovel::FuncHashOfName(tc.type));
    auto req = NewMessage(tc.type), want = NewMessage(tc.type);
    // EXPECT, here and below, as ASSERT compiles only in functions that return void.
    EXPECT_TRUE(req->ParseFromString(seen.data()));
    // Opened before the comparison, so the table can state requests in plain text and needs no
    // ciphertext.
    OpenRequest(*req, h_.key());
    EXPECT_TRUE(pb::TextFormat::ParseFromString(tc.wantRequest, want.get()));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*req, *want))
        << "sent: " << req->ShortDebugString() << "\nwant: " << want->ShortDebugString();
    return got;
  }

  // The order matters: members are destroyed in reverse, so the client ends before the peer it
  // talks to, and the peer before the exchange its lambda uses.
  Exchange exchange_;
  ScriptedPeer peer_{[this](PeerConn& c) { exchange_.Serve(c); }};
  ClientHarness h_;
};

TEST_F(RemoteOps, RequestsAndResultMapping) {
  for (const auto& tc : kCases) {
    SCOPED_TRACE(std::string(tc.type) + " <- " + tc.response);
    // An operation without a Res message is answered with a Pong, so its row can set nothing but
    // what Pong has, such as h.
    auto res = NewMessage(std::string(tc.type) + "Res");
    if (!res) res = NewMessage("Pong");
    // Expanded here and not in the table, because the key belongs to the harness.
    ASSERT_TRUE(pb::TextFormat::ParseFromString(Expand(tc.response, h_.key()), res.get()));
    EXPECT_EQ(Run(tc, res->SerializeAsString()), tc.wantResult);
  }
}

TEST_F(RemoteOps, CodeAtOrBelowMinus10000IsAnErrorCarryingTheCodeForEveryOperation) {
  for (const auto& tc : kCases) {
    // -10000 is the boundary itself and INT32_MIN the far end of the range.
    for (int32_t code : {-10000, -10001, tovel::refusal::kQuota, tovel::refusal::kNoSpace, INT32_MIN}) {
      SCOPED_TRACE(std::string(tc.type) + " code " + std::to_string(code));
      proto::Pong refused;  // h = field 1 in every response
      refused.mutable_h()->set_code(code);
      // The expected text is the same for every row, whatever its usual result; Run still checks
      // the request as well.
      EXPECT_EQ(Run(tc, refused.SerializeAsString()), fmt::format("error: errno={} code={}", code, code));
    }
  }
}

// Paged listings: a peer that signs in with the given extensions and answers
// Readdir from a table of pages by cursor.
class PagedPeer {
 public:
  PagedPeer(std::vector<std::string> extensions, std::map<uint64_t, std::string> pages, const crypt::Key& key)
      : extensions_(std::move(extensions)), pages_(std::move(pages)), key_(key) {}
  void Serve(PeerConn& c) {
    while (auto p = c.Recv()) {
      // Sign-in is where the extensions are announced. It is answered apart and not recorded, so
      // Requests() holds listings alone.
      if (p->funchash() == tovel::FuncHashOfName("Signin")) {
        proto::SigninRes res;
        for (auto& e : extensions_) res.add_extensions(e);
        c.Reply(p->id(), res);
        continue;
      }
      proto::Readdir req;
      // EXPECT, since returning from Serve here would leave the client without a reply.
      EXPECT_TRUE(req.ParseFromString(p->data()));
      proto::ReaddirRes res;
      {
        std::lock_guard lock(mu_);
        // Kept as raw bytes, so that the test can compare them exactly as well as parse them.
        requests_.push_back(p->data());
        // Cursor 0 is the first page. A cursor that isn't in the table gets an empty reply: no
        // entries and no next.
        auto it = pages_.find(req.cursor());
        if (it != pages_.end()) {
          EXPECT_TRUE(pb::TextFormat::ParseFromString(Expand(it->second, key_), &res));
        }
      }
      c.Reply(p->id(), res);
    }
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::vector<std::string> extensions_;
  std::map<uint64_t, std::string> pages_;
  // Only a reference, so the key's owner must outlive this object; the test declares its harness
  // first.
  const crypt::Key& key_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string Listing(const Result<ReaddirReply>& r) {
  if (!r) return Err(r.error());
  std::string s = fmt::format("code={} stat={} nodes=", r->code, Text(r->stat));
  for (auto& n : r->nodes) s += n.name() + ",";
  return s;
}

// Turns the requests into a trail of inode:cursor pairs: "5:0,5:7," means the first page of inode
// 5 and then the page at cursor 7.
std::string Cursors(const std::vector<std::string>& requests) {
  std::string s;
  for (auto& raw : requests) {
    proto::Readdir req;
    req.ParseFromString(raw);
    s += fmt::format("{}:{},", req.inode(), req.cursor());
  }
  return s;
}

TEST(PagedReaddir, ListingsByWhatTheServerAnnounced) {
  // Three pages chained by next: 0 leads to 7, 7 to 9, and the last has no next, which ends the
  // listing. The second page's stat, inode 99, must not replace the first's. The raw strings need
  // the delimiter t because their text contains a parenthesis followed by a quote.
  const std::map<uint64_t, std::string> threePages = {
      {0, R"t(stat { inode: 5 } nodes { name: "ENC(a)" } nodes { name: "ENC(b)" } next: 7)t"},
      {7, R"t(stat { inode: 99 } nodes { name: "ENC(c)" } next: 9)t"},
      {9, R"t(nodes { name: "ENC(d)" })t"},
  };
  // A bad code on the first page ends the listing with that page's entries, on a later page with
  // none. Three rows break the cursor rule: 7 after 7, 7 after 9, and a page that has no entries
  // but a next of 8. Without that rule such a server could keep the client asking forever.
  struct Case {
    const char* what;
    std::vector<std::string> extensions;
    std::map<uint64_t, std::string> pages;
    const char* want;
    // Also shows where the client stopped: "5:0,5:7," means that no request followed the page at
    // cursor 7.
    const char* wantCursors;
  } cases[] = {
      {"no extension: one plain request, a next cursor is not followed", {}, threePages,
       "code=0 stat=inode: 5 nodes=a,b,", "5:0,"},
      {"other extensions only", {"something-else"}, threePages, "code=0 stat=inode: 5 nodes=a,b,", "5:0,"},
      {"pages joined, the first page's stat", {"x", kXattrCounts, kReaddirPages}, threePages,
       "code=0 stat=inode: 5 nodes=a,b,c,d,", "5:0,5:7,5:9,"},
      {"one page", {kReaddirPages}, {{0, R"t(nodes { name: "ENC(a)" })t"}}, "code=0 stat=none nodes=a,", "5:0,"},
      {"first page's result code, as without pages", {kReaddirPages},
       {{0, R"t(h { code: -5 } stat { inode: 5 } nodes { name: "ENC(a)" } next: 7)t"}},
       "code=-5 stat=inode: 5 nodes=a,", "5:0,"},
      {"a later page's result code ends the listing without entries", {kReaddirPages},
       {{0, R"t(stat { inode: 5 } nodes { name: "ENC(a)" } next: 7)t"}, {7, R"t(h { code: -2 })t"}},
       "code=-2 stat=inode: 5 nodes=", "5:0,5:7,"},
      {"a later page refused", {kReaddirPages},
       {{0, R"t(nodes { name: "ENC(a)" } next: 7)t"}, {7, R"t(h { code: -10016 })t"}},
       "error: errno=-10016 code=-10016", "5:0,5:7,"},
      {"a later page's name that does not decrypt", {kReaddirPages},
       {{0, R"t(nodes { name: "ENC(a)" } next: 7)t"}, {7, R"t(nodes { name: "!!" })t"}},
       "error: illegal base64 data at input byte 0", "5:0,5:7,"},
      {"a cursor that does not advance", {kReaddirPages},
       {{0, R"t(nodes { name: "ENC(a)" } next: 7)t"}, {7, R"t(nodes { name: "ENC(b)" } next: 7)t"}},
       "error: readdir: the listing's cursor does not advance", "5:0,5:7,"},
      {"a cursor that comes round again", {kReaddirPages},
       {{0, R"t(nodes { name: "ENC(a)" } next: 7)t"}, {7, R"t(nodes { name: "ENC(b)" } next: 9)t"},
        {9, R"t(nodes { name: "ENC(c)" } next: 7)t"}},
       "error: readdir: the listing's cursor does not advance", "5:0,5:7,5:9,"},
      {"a page without entries that promises more", {kReaddirPages},
       {{0, R"t(nodes { name: "ENC(a)" } next: 7)t"}, {7, R"t(next: 8)t"}},
       "error: readdir: the listing's cursor does not advance", "5:0,5:7,"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ClientHarness h;
    PagedPeer server(tc.extensions, tc.pages, h.key());
    ScriptedPeer peer([&](PeerConn& c) { server.Serve(c); });
    h.Start(peer);
    // Has to come before the listing: Readdir asks for pages only if the server announced them at
    // sign-in.
    auto answer = h.Signin(proto::Signin_Data(), "s");
    ASSERT_TRUE(answer);
    // Each flag follows its own extension; other names, like "x", set neither.
    EXPECT_EQ(answer->readdirPages, std::ranges::count(tc.extensions, kReaddirPages) > 0);
    EXPECT_EQ(answer->xattrCounts, std::ranges::count(tc.extensions, kXattrCounts) > 0);
    EXPECT_EQ(Listing(h.remote().Readdir("/d", 5)), tc.want);
    auto requests = server.Requests();
    EXPECT_EQ(Cursors(requests), tc.wantCursors);
    // Keeps requests[0] below from reading an empty vector.
    ASSERT_FALSE(requests.empty());
    // Byte for byte: the plain request without the extension, marked as paged with it.
    bool paged = std::ranges::count(tc.extensions, kReaddirPages) > 0;
    // On the wire 08 05 is field 1 with the inode 5, and 18 01 is field 3 set to 1; cursor 0 is a
    // default and isn't written.
    EXPECT_EQ(requests[0], paged ? std::string("\x08\x05\x18\x01", 4) : std::string("\x08\x05", 2));
    // Stopped by hand, because h was declared first and would otherwise outlive the peer it is
    // connected to.
    h.Stop();
  }
}

// The layer made after sign-in from the format the server announced (as the
// program does) seals in that format; an unknown format makes no layer.
TEST(AnnouncedFormat, LayerMadeAfterSigninSealsInIt) {
  // Formats 0 and 1 both add 16 bytes to a block of 4096, giving 4112; format 2 adds 28, giving
  // 4124. Format 7 must fail before a Write is sent.
  struct Case {
    const char* what;
    std::optional<uint32_t> announced;  // none: no sign-in at all
    std::string want;
  } cases[] = {
      {"a server that announces nothing", 0, "sealed=4112 format=0"},
      {"v1", 1, "sealed=4112 format=1"},
      {"v2", 2, "sealed=4124 format=2"},
      {"no sign-in: v1", std::nullopt, "sealed=4112 format=0"},
      {"an unknown format", 7, "error: unknown content format 7"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Atomic, as the peer writes it and the test reads it. It is stored before the reply goes out,
    // so it is set once Write has returned.
    std::atomic<size_t> sealedSize{0};  // the first block of the Write request, as sent
    ScriptedPeer peer([&](PeerConn& c) {
      while (auto p = c.Recv()) {
        // With no field set this serialises to no bytes at all, so it doubles as the reply to
        // Write, where it reads as code 0.
        proto::SigninRes res;
        // announced has a value here, since the test sends no Signin without one.
        if (p->funchash() == tovel::FuncHashOfName("Signin")) res.set_format(*tc.announced);
        if (p->funchash() == tovel::FuncHashOfName("Write")) {
          proto::Write w;
          if (w.ParseFromString(p->data()) && w.blocks_size() > 0) sealedSize = w.blocks(0).data().size();
        }
        c.Reply(p->id(), res);
      }
    });
    // Declared after the peer, so it is destroyed first even when an ASSERT leaves the loop early.
    ClientHarness h;
    h.Start(peer);
    // Stays 0 without a sign-in, the same value that a server announcing nothing yields.
    uint32_t announced = 0;
    if (tc.announced) {
      auto answer = h.Signin(proto::Signin_Data(), "s");
      ASSERT_TRUE(answer);
      announced = answer->format;
    }
    auto format = seal::FormatOf(announced);
    // Made over the carrier, not over the harness's own layer, so the block is sealed once. An
    // unknown format becomes the layer's error, so a single branch below reports both kinds of
    // failure.
    auto layer = format ? seal::SealedRemote::Make(h.carrier(), h.key(), *format)
                        : Result<std::unique_ptr<seal::SealedRemote>>(std::unexpected(format.error()));
    std::string got;
    if (!layer) {
      got = Err(layer.error());
    } else {
      std::vector<FileBlock> blocks = {{0, std::string(4096, 'w')}};
      auto r = (*layer)->Write(3, blocks);
      got = r ? fmt::format("sealed={} format={}", sealedSize.load(), announced) : Err(r.error());
    }
    EXPECT_EQ(got, tc.want);
    h.Stop();
  }
}

}  // namespace
}  // namespace tovelcli
