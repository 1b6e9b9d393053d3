// A connection's data-changing requests take effect in the order they
// arrived, while its reads still run beside them: seen through a store whose
// writes are held at a gate.
#include <gtest/gtest.h>

#include "vornsrv/codes.h"
#include "vornsrv/testing/held_store.h"
#include "vornsrv/testing/backends.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;
using std::chrono::milliseconds;

class Ordered : public OnEveryBackend {
 protected:
  ServerOptions Held(std::shared_ptr<WriteGate> gate) const {
    ServerOptions o = Options();
    o.serveInline = false;  // every request through the worker pool, where they could overtake
    o.openStore = [gate](Backend& backend) -> tovel::Result<std::unique_ptr<Store>> {
      auto inner = backend.Open();
      if (!inner) return std::unexpected(inner.error());
      return std::make_unique<HeldStore>(std::move(*inner), gate);
    };
    return o;
  }

  void Prepare() override {
    c = srv.SignedIn("order@example.org");
    proto::NewNode n;
    n.set_path("/f");
    n.set_mode(0x81a4);
    proto::NewNodeRes r;
    ASSERT_EQ(c->Call(n, r), kOk);
    ino = r.inode();
  }
  void TearDown() override { gate->Release(); }  // nothing stays held when a check failed

  proto::Write WriteOf(const std::string& data) {
    proto::Write w;
    w.set_inode(ino);
    auto* b = w.add_blocks();
    b->set_offset(0);
    b->set_data(data);
    return w;
  }

  std::shared_ptr<WriteGate> gate = std::make_shared<WriteGate>();
  TestServer srv{Held(gate)};
  std::unique_ptr<Client> c;
  uint64_t ino = 0;
};

TEST_P(Ordered, LaterWriteOfABlockWaitsForTheEarlierOne) {
  gate->Hold();
  const std::string stale(4112, 'a'), fresh(4112, 'b'), third(4112, 'c');
  uint64_t w1 = c->Send(WriteOf(stale));
  ASSERT_TRUE(gate->WaitEntered(1, milliseconds(5000)));
  uint64_t w2 = c->Send(WriteOf(fresh));
  uint64_t w3 = c->Send(WriteOf(third));
  // A read of the same connection is answered while the writes wait.
  proto::GetStat g;
  g.set_inode(ino);
  uint64_t read = c->Send(g);
  auto first = c->Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), read);
  // Idle workers were free all along; still only the first write reached the store.
  EXPECT_FALSE(gate->WaitEntered(2, milliseconds(300)));
  gate->Release();
  std::vector<uint64_t> answered;
  for (int i = 0; i < 3; ++i) {
    auto p = c->Receive();
    ASSERT_TRUE(p);
    proto::WriteRes res;
    ASSERT_TRUE(res.ParseFromString(p->data()));
    EXPECT_EQ(res.h().code(), kOk);
    answered.push_back(p->id());
  }
  EXPECT_EQ(answered, (std::vector<uint64_t>{w1, w2, w3}));
  EXPECT_EQ(gate->StoredOrder(), (std::vector<std::string>{stale, fresh, third}));
  proto::Read rd;
  rd.set_inode(ino);
  rd.set_count(1);
  proto::ReadRes rr;
  ASSERT_EQ(c->Call(rd, rr), kOk);
  ASSERT_EQ(rr.blocks_size(), 1);
  EXPECT_EQ(rr.blocks(0).data(), third);
}

TEST_P(Ordered, OtherConnectionsAreNotHeldUp) {
  auto other = srv.SignedIn("other@example.org");
  proto::NewNode n;
  n.set_path("/g");
  n.set_mode(0x81a4);
  proto::NewNodeRes nr;
  ASSERT_EQ(other->Call(n, nr), kOk);
  gate->Hold();
  c->Send(WriteOf(std::string(100, 'x')));
  ASSERT_TRUE(gate->WaitEntered(1, milliseconds(5000)));
  // Another connection's change goes on while this one's write is held.
  proto::Chmod ch;
  ch.set_path("/g");
  ch.set_mode(0600);
  EXPECT_EQ(other->Call<proto::ChmodRes>(ch), kOk);
  gate->Release();
  proto::WriteRes res;
  auto p = c->Receive();
  ASSERT_TRUE(p && res.ParseFromString(p->data()));
  EXPECT_EQ(res.h().code(), kOk);
}

VORN_ON_EVERY_BACKEND(Ordered);

}  // namespace
}  // namespace vornsrv
