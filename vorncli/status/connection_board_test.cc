/*
 * Walks one board through a failed dial, a sign-in, a loss and a second sign-in, under a clock the
 * test moves by hand.
 */
#include "vorncli/status/connection_board.h"

#include <gtest/gtest.h>

namespace vorncli::status {
namespace {

TEST(ConnectionBoard, CountsReconnectsFromTheSecondSignIn) {
  std::chrono::system_clock::time_point now{std::chrono::seconds(1000)};
  // The clock captures now by reference, so moving now forward below changes the time the next
  // sign-in records.
  ConnectionBoard board("srv:9443", [&] { return now; });
  ConnectionFigures f = board.Snapshot();
  EXPECT_EQ(f.state, "connecting");
  EXPECT_EQ(f.server, "srv:9443");
  EXPECT_EQ(f.connectedSince, 0);

  board.Lost();  // a dial that never signed in
  EXPECT_EQ(board.Snapshot().state, "connecting");

  board.SignedIn("a@example.org", 7);
  f = board.Snapshot();
  EXPECT_EQ(f, (ConnectionFigures{"connected", "srv:9443", "a@example.org", 7, 1000, 0}));

  now += std::chrono::seconds(50);
  board.Lost();
  f = board.Snapshot();
  EXPECT_EQ(f.state, "disconnected");
  EXPECT_EQ(f.connectedSince, 0);
  EXPECT_EQ(f.account, "a@example.org") << "the account stays known while it reconnects";
  board.Lost();  // a failed sign-in on the next connection changes nothing
  EXPECT_EQ(board.Snapshot().state, "disconnected");

  board.SignedIn("a@example.org", 7);
  f = board.Snapshot();
  EXPECT_EQ(f.state, "connected");
  // The start of 1000 plus the 50 seconds added before the loss: the second sign-in's time
  // replaces the first.
  EXPECT_EQ(f.connectedSince, 1050);
  EXPECT_EQ(f.reconnects, 1u);
}

}  // namespace
}  // namespace vorncli::status
