/*
 * Exercises framing from three sides: what a sender writes, how one buffer is split, and how a
 * reader rebuilds frames from a stream; the function hash is pinned last. Two in-memory streams
 * take the place of a connection, one recording writes and the other serving prepared bytes in
 * limited reads. Input for the splitter and the reader comes from Frame, not from SendPack, so the
 * receiving side is tested without the sender. Drain runs a FrameReader to its end and reduces the
 * outcome to payloads plus an optional error text, which the reader tests compare.
 */
#include "tovellib/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "tovellib/utils.h"

namespace tovel {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Length prefix and payload.
std::vector<uint8_t> Frame(std::string_view payload) {
  auto len = Uint32ToBytes(static_cast<uint32_t>(payload.size()));
  std::vector<uint8_t> out(4 + payload.size());
  std::copy(len.begin(), len.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

// Keeps every Write call as it was made.
class RecordingStream : public ByteStream {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return 0; }
  Result<void> Write(std::span<const uint8_t> buf) override {
    // The failure is returned before recording, so a refused write leaves no entry in writes.
    if (failWrites) return Fail("broken pipe");
    writes.emplace_back(buf.begin(), buf.end());
    return {};
  }
  void Close() override {}
  std::vector<std::vector<uint8_t>> writes;
  bool failWrites = false;
};

// Serves fixed bytes in reads of at most chunk bytes, then end of stream (or an
// error, when one is set).
class MemoryStream : public ByteStream {
 public:
  // chunk must be above 0: with 0, Read would return 0 while data is left, which a reader takes as
  // end of stream.
  MemoryStream(std::vector<uint8_t> data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // endError is looked at only once all data is served, so a test can set it after construction
    // and still have every byte delivered first.
    if (pos_ == data_.size()) {
      if (endError) return Fail(*endError);
      return 0;
    }
    // With 7 bytes and a chunk of 4, a large buffer receives 4, then 3, then 0.
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  Result<void> Write(std::span<const uint8_t>) override { return {}; }
  void Close() override {}
  std::optional<std::string> endError;

 private:
  std::vector<uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(CodecSend, FrameIsLengthThenPacketInOneWrite) {
  proto::Packet pack;
  pack.set_id(1);
  pack.set_funchash(2);
  // 293 is above 127, so the length of the data field needs a two-byte varint; that is the 2 in
  // the last sum.
  pack.set_data(std::string(293, 'x'));  // 2 + 2 + (1 + 2 + 293) bytes
  ASSERT_EQ(pack.ByteSizeLong(), 300u);

  RecordingStream conn;
  ASSERT_TRUE(SendPack(conn, pack).has_value());
  ASSERT_EQ(conn.writes.size(), 1u);
  const auto& frame = conn.writes[0];
  ASSERT_EQ(frame.size(), 304u);
  // 300 is 1 * 256 + 44, so two prefix bytes are non-zero and a swapped byte order would show.
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 4), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x2C}));
  proto::Packet back;
  ASSERT_TRUE(back.ParseFromArray(frame.data() + 4, 300));
  EXPECT_EQ(back.id(), 1u);
  EXPECT_EQ(back.data(), pack.data());
}

TEST(CodecSend, EmptyPacketAndWriteError) {
  RecordingStream conn;
  ASSERT_TRUE(SendPack(conn, proto::Packet()).has_value());
  ASSERT_EQ(conn.writes.size(), 1u);
  // A Packet with no field set serialises to no bytes at all, yet the prefix must still be sent.
  EXPECT_EQ(conn.writes[0], (std::vector<uint8_t>{0, 0, 0, 0}));

  conn.failWrites = true;
  auto res = SendPack(conn, proto::Packet());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().msg, "broken pipe");  // the connection's error, unchanged
}

TEST(CodecSplit, Rule) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool atEOF;
    size_t advance;
    std::optional<std::vector<uint8_t>> token;
    bool incomplete;
  };
  // The explicit size 4 keeps the leading zero bytes, at which a plain C string would end. The
  // prefix promises 10 bytes and 9 follow.
  auto tenThenNine = Bytes(std::string("\0\0\0\x0a", 4) + std::string(9, 'a'));
  auto frameAndTwo = Frame("abc");
  frameAndTwo.push_back(1);
  frameAndTwo.push_back(2);
  auto twoFrames = Frame("ab");
  auto second = Frame("cde");
  twoFrames.insert(twoFrames.end(), second.begin(), second.end());
  // Leftover bytes become an error only at end of stream, and a token may come with it: a frame
  // plus 2 bytes gives advance 4 + 3 = 7, the token and the error together. The last row guards
  // the length sum: 0xffffffff + 4 would wrap to 3 in 32 bits, and the 5 bytes present would then
  // look like a whole frame.
  const Case cases[] = {
      {"empty", {}, false, 0, std::nullopt, false},
      {"empty at EOF", {}, true, 0, std::nullopt, false},
      {"three bytes", {0, 0, 0}, false, 0, std::nullopt, false},
      {"three bytes at EOF", {0, 0, 0}, true, 0, std::nullopt, true},
      {"10 then 9 bytes", tenThenNine, false, 0, std::nullopt, false},
      {"10 then 9 bytes at EOF", tenThenNine, true, 0, std::nullopt, true},
      {"exact frame", Frame("abc"), false, 7, Bytes("abc"), false},
      {"exact frame at EOF", Frame("abc"), true, 7, Bytes("abc"), false},
      {"frame and 2 bytes", frameAndTwo, false, 7, Bytes("abc"), false},
      {"frame and 2 bytes at EOF", frameAndTwo, true, 7, Bytes("abc"), true},
      {"two frames: first only", twoFrames, false, 6, Bytes("ab"), false},
      {"length 0", {0, 0, 0, 0}, false, 4, std::vector<uint8_t>{}, false},
      {"length 0xffffffff", {0xff, 0xff, 0xff, 0xff, 1}, false, 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SplitResult r = SplitFunc(c.data, c.atEOF);
    EXPECT_EQ(r.advance, c.advance) << c.name;
    EXPECT_EQ(r.token, c.token) << c.name;
    EXPECT_EQ(r.err.has_value(), c.incomplete) << c.name;
    if (r.err) {
      EXPECT_EQ(r.err->msg, "data not imcomplete") << c.name;
    }
  }
}

TEST(CodecSplit, TokenIsACopy) {
  auto data = Frame("abc");
  SplitResult r = SplitFunc(data, false);
  ASSERT_TRUE(r.token);
  // Index 4 is the first payload byte. A token that only pointed into data would now read "zbc";
  // FrameReader reuses its buffer, so payloads must not depend on it.
  data[4] = 'z';
  EXPECT_EQ(*r.token, Bytes("abc"));
}

// Reads frames until the end, returning the payloads and the final error.
struct ReadAll {
  std::vector<std::vector<uint8_t>> tokens;
  std::optional<std::string> err;
};

ReadAll Drain(ByteStream& conn, size_t bufferSize = kClientRecvBuffer) {
  FrameReader reader(conn, bufferSize);
  ReadAll out;
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      out.err = next.error().msg;
      return out;
    }
    // This tests the optional, not the payload: a zero-length frame holds an empty vector and is
    // still collected, while nullopt ends the loop without an error.
    if (!*next) return out;
    out.tokens.push_back(std::move(**next));
  }
}

TEST(CodecFrameReader, FramesAcrossAnyReadSizes) {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> want;
  // The payload of four zero bytes looks like a prefix of length 0, so a reader that lost its
  // place would produce an extra empty frame.
  for (const std::string& payload :
       std::vector<std::string>{"", "a", "hello", std::string(1000, 'z'), std::string("\0\0\0\0", 4)}) {
    auto f = Frame(payload);
    stream.insert(stream.end(), f.begin(), f.end());
    want.push_back(Bytes(payload));
  }
  // The small chunks cut through prefixes and payloads alike. The stream is 1030 bytes long and
  // its last frame starts at 1022, so a full first read of 1024 ends two bytes into that prefix.
  for (size_t chunk : {1, 3, 4, 5, 7, 1024, 1 << 20}) {
    MemoryStream conn(stream, chunk);
    ReadAll got = Drain(conn, 2048);
    EXPECT_FALSE(got.err) << chunk << ": " << got.err.value_or("");
    EXPECT_EQ(got.tokens, want) << chunk;
  }
}

TEST(CodecFrameReader, EndInsideAFrameIsIncomplete) {
  auto stream = Frame("abc");
  auto partial = Frame("defgh");
  // The second frame is 9 bytes long and 8 of them arrive. The complete frame before it must still
  // be delivered ahead of the error.
  stream.insert(stream.end(), partial.begin(), partial.end() - 1);
  MemoryStream conn(stream, 2);
  ReadAll got = Drain(conn);
  ASSERT_EQ(got.tokens.size(), 1u);
  EXPECT_EQ(got.err, "data not imcomplete");
}

TEST(CodecFrameReader, StreamErrorIsPassedOn) {
  MemoryStream conn(Frame("ab"), 64);
  conn.endError = "connection reset";
  ReadAll got = Drain(conn);
  EXPECT_EQ(got.tokens.size(), 1u);
  EXPECT_EQ(got.err, "connection reset");
}

TEST(CodecFrameReader, LargestFrameFitsTheBufferExactly) {
  // Payload and prefix together fill the buffer: 5242876 + 4 = 5242880.
  std::string payload(kClientRecvBuffer - 4, '\x5a');
  {
    MemoryStream conn(Frame(payload), 1 << 16);
    ReadAll got = Drain(conn);
    EXPECT_FALSE(got.err) << got.err.value_or("");
    ASSERT_EQ(got.tokens.size(), 1u);
    EXPECT_EQ(got.tokens[0].size(), 5'242'876u);
  }
  {
    // One byte more makes a frame of 5242881 bytes, which can never be completed in the buffer, so
    // the reader has to report it instead of waiting for more.
    payload.push_back('\x5a');
    MemoryStream conn(Frame(payload), 1 << 16);
    ReadAll got = Drain(conn);
    EXPECT_TRUE(got.tokens.empty());
    EXPECT_EQ(got.err, "token too long");
  }
}

TEST(CodecFrameReader, ZeroLengthFrameIsAnEmptyPacket) {
  MemoryStream conn({0, 0, 0, 0}, 16);
  ReadAll got = Drain(conn);
  ASSERT_EQ(got.tokens.size(), 1u);
  proto::Packet pack;
  ASSERT_TRUE(pack.ParseFromArray(got.tokens[0].data(), 0));
  EXPECT_EQ(pack.id(), 0u);
}

// The request types the client sends: the only inputs of the function hash.
const char* const kRequests[] = {
    "Ping",      "Signup",   "Signin",   "GetStatfs", "NewNode",     "RemoveNode", "OpenNode",
    "Readdir",   "GetStat",  "Rename",   "Truncate",  "Read",        "CachedRead", "Write",
    "Flush",     "Release",  "Setxattr", "Getxattr",  "Removexattr", "Listxattr",  "Chmod",
    "Utimens",   "Chflags",  "Setcrtime", "Setchgtime",
};

TEST(CodecFuncHash, KnownValues) {
  EXPECT_EQ(FuncHashOfName("Ping"), 13283391085317195068ull);
  EXPECT_EQ(FuncHashOfName("Ping"), 0xb85815d04cec053cull);
  // Hashing a message must give the same value as hashing its bare type name.
  EXPECT_EQ(GetFuncHashVal(proto::Ping()), 13283391085317195068ull);
  EXPECT_EQ(FuncHashOfName("GetStat"), 0xbdd3750d621848a1ull);
}

TEST(CodecFuncHash, RequestsHashByBareNameWithoutCollision) {
  ASSERT_EQ(std::size(kRequests), 25u);
  std::set<uint64_t> seen;
  for (const char* name : kRequests) {
    // The pool looks types up by full name, so "proto." is needed here although the hash leaves it
    // out.
    const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
        std::string("proto.") + name);
    ASSERT_NE(desc, nullptr) << name;
    // The factory owns this default instance; it must not be deleted.
    const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
    uint64_t h = GetFuncHashVal(*prototype);
    EXPECT_EQ(h, FuncHashOfName(name)) << name;  // no package prefix
    // insert reports false when the value is already in the set, which means two request types
    // share a hash.
    EXPECT_TRUE(seen.insert(h).second) << "collision for " << name;
  }
}

}  // namespace
}  // namespace tovel
