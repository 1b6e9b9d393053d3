// Turns one received frame into one response frame: decodes the Packet, picks
// the handler by funcHash, enforces the sign-in gate and the client's frame
// limit. Stateless apart from its options; safe to share between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tovellib/proto/packet.pb.h"
#include "vornsrv/handlers.h"

namespace vornsrv {

struct DispatchOptions {
  std::string dataDir;
  WallClock clock = tovel::WallClockNow;
};

class Dispatcher {
 public:
  explicit Dispatcher(DispatchOptions opts);

  // A received payload as a Packet; nothing when it does not decode (the
  // connection is then closed).
  static std::optional<proto::Packet> Decode(std::span<const uint8_t> payload);
  // Whether the request may change the connection's sign-in state, so that
  // it must be served before the next request is read.
  static bool IsAccountRequest(uint64_t funcHash);
  // Whether the request only reads a little, so that the connection's own
  // thread may serve it at once instead of handing it to the worker pool.
  static bool IsQuickRead(uint64_t funcHash);
  // Whether the request changes stored data (or, for Flush, makes the changes
  // before it durable), so that it must take effect after the connection's
  // earlier changes and before its later ones.
  static bool IsDataChanging(uint64_t funcHash);

  // Serves one request for a connection whose signed-in account (0 = none)
  // is account and whose pushes are kept in pushes (null: none kept, a
  // marked Write is applied as any other); answers the frame to send back.
  std::string Serve(Store& store, std::atomic<uint64_t>& account, const proto::Packet& req,
                    PushChains* pushes = nullptr) const;

 private:
  std::string Respond(Store& store, std::atomic<uint64_t>& account, const proto::Packet& req,
                      PushChains* pushes) const;

  DispatchOptions opts_;
};

}  // namespace vornsrv
