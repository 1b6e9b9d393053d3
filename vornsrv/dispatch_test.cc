// The server serves every request of the shared table, and orders exactly
// those the table calls data-changing.
#include "vornsrv/dispatch.h"

#include <gtest/gtest.h>

#include "tovellib/codec.h"
#include "tovellib/request_kinds.h"
#include "vornsrv/sqlite/backend.h"

namespace vornsrv {
namespace {

// The header code of a response frame.
Code AnswerCode(const std::string& frame) {
  proto::Packet p;
  EXPECT_GT(frame.size(), 4u);
  EXPECT_TRUE(p.ParseFromArray(frame.data() + 4, static_cast<int>(frame.size() - 4)));
  proto::Pong res;  // every response has its header as field 1
  EXPECT_TRUE(res.ParseFromString(p.data()));
  return res.h().code();
}

TEST(Dispatch, ServesEveryRequestOfTheSharedTable) {
  SqliteBackend backend(":memory:");
  auto store = backend.Open();
  ASSERT_TRUE(store) << store.error().msg;
  Dispatcher d({});
  for (const auto& kind : tovel::kRequestKinds) {
    SCOPED_TRACE(kind.name);
    uint64_t fh = tovel::FuncHashOfName(kind.name);
    proto::Packet req;
    req.set_id(1);
    req.set_funchash(fh);
    std::atomic<uint64_t> account{0};
    EXPECT_NE(AnswerCode(d.Serve(**store, account, req)), refusal::kUnknownFunction);
    EXPECT_EQ(Dispatcher::IsDataChanging(fh), tovel::ChangesData(fh));
  }
  proto::Packet unknown;
  unknown.set_funchash(tovel::FuncHashOfName("NoSuchRequest"));
  std::atomic<uint64_t> account{0};
  EXPECT_EQ(AnswerCode(d.Serve(**store, account, unknown)), refusal::kUnknownFunction);
  EXPECT_FALSE(Dispatcher::IsDataChanging(unknown.funchash()));
  EXPECT_FALSE(Dispatcher::IsQuickRead(unknown.funchash()));
  EXPECT_FALSE(Dispatcher::IsAccountRequest(unknown.funchash()));
}

}  // namespace
}  // namespace vornsrv
