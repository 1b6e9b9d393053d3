// Test and benchmark support: a ByteStream that plays the server in memory.
// Every frame the client writes is handed to an answer function on the
// writer's thread, and the frame it returns (if any) is what the client reads
// next. No socket, no TLS: what is measured is the client's own work.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "tovelcli/packet_view.h"
#include "tovellib/proto/packet.pb.h"
#include "tovellib/stream.h"

namespace tovelcli::testing {

class AnsweringStream final : public tovel::ByteStream {
 public:
  // Gets the request packet's data; returns the response packet's data, or
  // nothing to leave the request unanswered. The answer is moved in, not
  // copied, so that the stream itself adds no more than one copy per frame.
  using Answer = std::function<std::optional<std::string>(std::span<const uint8_t> request)>;

  explicit AnsweringStream(Answer answer) : answer_(std::move(answer)) {}

  tovel::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || pending_ < out_.size(); });
    if (pending_ == out_.size()) return 0;
    size_t n = std::min(buf.size(), out_.size() - pending_);
    std::memcpy(buf.data(), out_.data() + pending_, n);
    pending_ += n;
    if (pending_ == out_.size()) {
      out_.clear();
      pending_ = 0;
    }
    return n;
  }

  tovel::Result<void> Write(std::span<const uint8_t> buf) override {
    if (buf.size() < 4) return tovel::Fail("short frame");
    auto req = DecodePacket(buf.subspan(4));
    if (!req) return tovel::Fail("bad frame");
    auto data = answer_(buf.subspan(4 + req->dataOffset, req->dataSize));
    if (!data) return {};
    // The envelope by hand: the identifier, then the data field (3).
    proto::Packet head;
    head.set_id(req->id);
    std::string prefix = head.SerializeAsString();
    prefix += char(3 << 3 | 2);
    for (uint64_t n = data->size(); ; n >>= 7) {
      if (n < 0x80) {
        prefix += char(n);
        break;
      }
      prefix += char((n & 0x7F) | 0x80);
    }
    uint32_t size = static_cast<uint32_t>(prefix.size() + data->size());
    char len[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    {
      std::lock_guard lock(mu_);
      if (closed_) return tovel::Fail("closed");
      out_.append(len, 4).append(prefix).append(*data);
    }
    cv_.notify_all();
    return {};
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;     // response frames not yet read
  size_t pending_ = 0;  // bytes of out_ already read
  bool closed_ = false;
};

}  // namespace tovelcli::testing
