// One table of hostile answers, each through the client's whole remote stack
// as the volume uses it (FileSys over the metadata cache, the sealing layer
// and a real FtpClient) against a server that lies once or keeps lying: the
// call that met the lie fails with EIO (or gets the right answer after a
// re-read), the sign-in that meets a lower format is refused, and in every
// case the next call, answered honestly, works.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tovelcli/testing/client_harness.h"
#include "tovelcli/testing/hostile_peer.h"
#include "vorncli/filesys/filesys.h"
#include "vorncli/metacache/caching_remote.h"
#include "vorncli/signin.h"

namespace vorncli {
namespace {

namespace pb = google::protobuf;
using tovelcli::testing::ClientHarness;
using tovelcli::testing::HostilePeer;
using tovelcli::testing::PeerConn;
using tovelcli::testing::ScriptedPeer;

// One server, one client, one volume's stack, and a key file that recorded
// format 2.
struct Rig {
  // The order of these members matters: server takes its key from h, peer's handler calls into
  // server, and cache and fs sit on h's remote. Members are destroyed in reverse, so each goes
  // before what it stands on.
  ClientHarness h{tovelcli::seal::Format::V2};
  HostilePeer server{h.key()};
  ScriptedPeer peer{[this](PeerConn& c) { server.Serve(c); }};
  std::unique_ptr<metacache::CachingRemote> cache;
  std::unique_ptr<filesys::FileSys> fs;
  std::string keyPath = h.CachePath() + ".key";
  std::unique_ptr<PrivKey> priv;

  Rig() {
    h.Start(peer);
    // No lie is set yet while the Rig is built, so this first sign-in is answered honestly, even
    // in the cases that lie about sign-in.
    EXPECT_TRUE(h.Signin(proto::Signin_Data(), "s"));
    cache = std::make_unique<metacache::CachingRemote>(h.remote(), metacache::CacheOptions{});
    fs = std::make_unique<filesys::FileSys>(*cache);
    priv = std::move(*PrivKey::Open(keyPath));
    // SignIn checks the announced format against this recorded 2, which is what makes an announced
    // 1 a lower format.
    EXPECT_TRUE(priv->RecordContentFormat(2));
  }
  // The body runs before any member is destroyed, so the client is stopped while the server and
  // the file system above it still exist.
  ~Rig() { h.Stop(); }

  // The calls of the table, each as a short text of what it answered.
  std::string Getattr(const std::string& path) {
    // A failure is given as its negative errno, so EIO reads "-5" and cannot be taken for a size.
    filesys::Attr attr;
    int r = fs->Getattr(path, &attr, 0);
    return r != 0 ? std::to_string(r) : "size=" + std::to_string(attr.size);
  }
  std::string List() {
    auto [status, fh] = fs->Opendir("/");
    if (status != 0) return std::to_string(status);
    std::string names;
    // Each name is followed by a comma, so a root that holds only f gives ".,..,f,". When Readdir
    // fails, the names gathered so far are dropped for the error.
    int r = fs->Readdir("/", [&](const std::string& n, const filesys::Attr*, int64_t) {
      names += n + ",";
      return true;
    }, 0, fh);
    // Closed before the result is looked at, so a failed listing leaves no handle open.
    fs->Releasedir("/", fh);
    return r != 0 ? std::to_string(r) : names;
  }
  std::string ReadSecondBlock() {
    auto [status, fh] = fs->Open("/f", O_RDONLY);
    if (status != 0) return "open " + std::to_string(status);
    // Bytes 4096 to 8191 are block 1, the second half of the 8192-byte file. A short read fails
    // the comparison below as well, since it compares lengths too.
    std::string buf(4096, '\0');
    int r = fs->Read("/f", buf, 4096, fh);
    fs->Release("/f", fh);
    if (r < 0) return std::to_string(r);
    return buf.substr(0, r) == server.Plain(1) ? "the block" : "other bytes";
  }
  // Asks the client directly, past cache and fs. The refusal may come from Signin itself or from
  // the check against the key file; either way its message is the answer.
  std::string SignIn() {
    auto r = h.client().Signin(proto::Signin_Data(), "s");
    if (!r) return r.error().msg;
    auto accepted = checkAccountFormat(*priv, r->format);
    return accepted ? "signed in" : accepted.error().msg;
  }
};

// Wraps an edit of one answer type as a Lie. The cast is unchecked, so Res must be the answer type
// that belongs to the request named in the case's type.
template <class Res>
HostilePeer::Lie As(std::function<void(Res&, const std::string&)> fn) {
  return [fn](pb::Message& m, const std::string& req) { fn(static_cast<Res&>(m), req); };
}

TEST(HostileAnswers, EachFailsItsCallAloneAndTheNextCallWorks) {
  const std::string eio = std::to_string(-EIO);
  // Drops the stat and leaves only the code, so the client has nothing but an unknown number to go
  // by, positive (77) or negative (-10999).
  auto code = [](int32_t c) {
    return As<proto::GetStatRes>([c](proto::GetStatRes& r, const std::string&) {
      r.clear_stat();
      r.mutable_h()->set_code(c);
    });
  };
  auto blocks = [](std::function<void(proto::CachedReadRes&)> fn) {
    return As<proto::CachedReadRes>([fn](proto::CachedReadRes& r, const std::string&) { fn(r); });
  };
  // Names travel sealed, so the lie needs the running case's server to seal them. That is why
  // Case::lie is a function of the server and not a finished Lie.
  auto names = [](std::vector<std::string> plain) {
    return [plain](HostilePeer& server) {
      return As<proto::ReaddirRes>([&server, plain](proto::ReaddirRes& r, const std::string&) {
        for (const auto& n : plain) {
          // The added entry copies the first one and changes only the name, so nothing else about
          // it is odd. The honest answer must therefore hold at least one entry.
          auto* node = r.add_nodes();
          *node = r.nodes(0);
          node->set_name(server.SealName(n));
        }
      });
    };
  };
  // Pages without end: each promises the next and brings many entries.
  auto endless = [](HostilePeer&) {
    return As<proto::ReaddirRes>([](proto::ReaddirRes& r, const std::string& request) {
      proto::Readdir req;
      req.ParseFromString(request);
      // A copy, because the list it comes from grows in the loop.
      const proto::Node node = r.nodes(0);
      for (int i = 0; i < 40'000; ++i) *r.add_nodes() = node;
      // The next cursor is always one past the one asked for (0 gives 1, 1 gives 2), so the
      // listing ends only if the client gives up.
      r.set_next(req.cursor() + 1);
    });
  };
  auto format = [](uint32_t f) {
    return As<proto::SigninRes>([f](proto::SigninRes& r, const std::string&) { r.set_format(f); });
  };
  auto getattr = [](Rig& rig) { return rig.Getattr("/f"); };
  struct Case {
    const char* name;
    const char* type;
    std::function<HostilePeer::Lie(HostilePeer&)> lie;
    // 1 lies once, so a re-read gets the honest answer; -1 goes on until Honest(), so a re-read
    // meets the lie again.
    int times;
    std::function<std::string(Rig&)> call;
    std::string lied;    // what the call answered
    std::string honest;  // what the next call answers
  };
  // For lies that need nothing from the server.
  auto fixed = [](HostilePeer::Lie l) { return [l](HostilePeer&) { return l; }; };
  auto read = [](Rig& rig) { return rig.ReadSecondBlock(); };
  auto list = [](Rig& rig) { return rig.List(); };
  auto signin = [](Rig& rig) { return rig.SignIn(); };
  // Two cases show a lie the caller does not notice. A digest without bytes, sent once, is mended
  // by a re-read, while the same lie repeated ends in EIO. Names that must not reach the kernel
  // are left out of the listing without failing it, and the added "." and ".." do not show up
  // twice.
  const Case cases[] = {
      {"a result code nobody knows", "GetStat", fixed(code(77)), 1, getattr, eio, "size=8192"},
      {"a refusal code nobody knows", "GetStat", fixed(code(-10999)), 1, getattr, eio, "size=8192"},
      {"a block outside the range", "CachedRead",
       fixed(blocks([](auto& r) { r.mutable_offsets(0)->set_offset(900); })), 1, read, eio, "the block"},
      {"a block twice", "CachedRead", fixed(blocks([](auto& r) { *r.add_offsets() = r.offsets(0); })), 1, read, eio,
       "the block"},
      {"an extra block without bytes", "CachedRead", fixed(blocks([](auto& r) {
         auto* b = r.add_offsets();
         b->set_offset(5);
         b->set_hash(std::string(32, 'h'));
       })),
       -1, read, eio, "the block"},
      {"a digest without bytes, once", "CachedRead",
       fixed(blocks([](auto& r) { for (auto& b : *r.mutable_offsets()) b.clear_data(); })), 1, read, "the block",
       "the block"},
      {"a digest without bytes, again and again", "CachedRead",
       fixed(blocks([](auto& r) { for (auto& b : *r.mutable_offsets()) b.clear_data(); })), -1, read, eio,
       "the block"},
      {"a block that does not open", "CachedRead",
       fixed(blocks([](auto& r) { for (auto& b : *r.mutable_offsets()) b.set_data(std::string(60, 'x')); })), 1,
       read, eio, "the block"},
      {"pages without end", "Readdir", endless, -1, list, eio, ".,..,f,"},
      {"names that must not reach the kernel", "Readdir", names({".", "..", "a/b", std::string("a\0b", 3)}), 1,
       list, ".,..,f,", ".,..,f,"},
      {"a lower format at sign-in", "Signin", fixed(format(1)), 1, signin,
       "the server announced content format 1 for an account of format 2: sign-in refused", "signed in"},
      {"no format at sign-in", "Signin", fixed(format(0)), 1, signin,
       "the server announced no content format for an account of format 2: sign-in refused", "signed in"},
      {"a format this client cannot read", "Signin", fixed(format(3)), 1, signin,
       "the server announced content format 3, which this client cannot read: sign-in refused", "signed in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stack for each case, so nothing cached or broken by one lie can change the outcome of
    // the next.
    Rig rig;
    rig.server.LieAbout(c.type, c.lie(rig.server), c.times);
    EXPECT_EQ(c.call(rig), c.lied);
    rig.server.Honest();
    // The same call through the same stack: a lie that had stayed in the cache would show here.
    EXPECT_EQ(c.call(rig), c.honest);
    // Checks the file system also after the cases that only listed or signed in.
    EXPECT_EQ(rig.Getattr("/f"), "size=8192");
  }
}

}  // namespace
}  // namespace vorncli
