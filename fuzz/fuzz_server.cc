// Drives the server's request decoding and dispatch with arbitrary bytes:
// once as a whole frame payload (a Packet), once as the message of a request
// type picked by the first byte, for a signed-in session and for a fresh one.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "tovellib/codec.h"
#include "vornsrv/dispatch.h"
#include "vornsrv/sqlite/backend.h"

namespace {

constexpr const char* kRequests[] = {
    "Ping",     "Signup",   "Signin",      "GetStatfs", "NewNode", "RemoveNode", "OpenNode",
    "Readdir",  "GetStat",  "Rename",      "Truncate",  "Read",    "CachedRead", "Write",
    "Flush",    "Release",  "Setxattr",    "Getxattr",  "Removexattr", "Listxattr", "Chmod",
    "Utimens",  "Chflags",  "Setcrtime",   "Setchgtime"};

struct World {
  std::unique_ptr<vornsrv::Store> store;
  std::unique_ptr<vornsrv::Dispatcher> dispatcher;
  uint64_t account = 0;
};

World& TheWorld() {
  static World* w = [] {
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    auto* world = new World;
    auto store = vornsrv::SqliteBackend(":memory:").Open();
    if (!store) std::abort();
    world->store = std::move(*store);
    auto acc = world->store->AddAccount("fuzz@example.org", "fuzz", 1 << 24, vornsrv::Format::V1, 0);
    if (!acc) std::abort();
    world->account = *acc;
    // A few nodes so that paths and inodes can hit something.
    vornsrv::Time t{1, 0};
    world->store->NewNode(world->account, "/d", 0x41ed, t);
    world->store->NewNode(world->account, "/d/f", 0x81a4, t);
    world->dispatcher = std::make_unique<vornsrv::Dispatcher>(vornsrv::DispatchOptions{"/tmp"});
    return world;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  std::atomic<uint64_t> signedIn{w.account};
  std::atomic<uint64_t> fresh{0};
  if (auto p = vornsrv::Dispatcher::Decode({data, size})) {
    w.dispatcher->Serve(*w.store, signedIn, *p);
    w.dispatcher->Serve(*w.store, fresh, *p);
  }
  if (size > 0) {
    proto::Packet p;
    p.set_id(1);
    p.set_funchash(tovel::FuncHashOfName(kRequests[data[0] % std::size(kRequests)]));
    p.set_data(reinterpret_cast<const char*>(data + 1), size - 1);
    w.dispatcher->Serve(*w.store, signedIn, p);
    w.dispatcher->Serve(*w.store, fresh, p);
  }
  return 0;
}
