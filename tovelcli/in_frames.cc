/*
 * Next first tries to cut a frame from the staged bytes in [start_, end_), and reads the stream
 * only when they fall short. Whatever follows a cut frame stays staged, so one read can serve
 * several calls.
 */
#include "tovelcli/in_frames.h"

#include <cstring>

#include "tovellib/utils.h"

namespace tovelcli {

namespace {

InFrame NewFrame(size_t n) { return InFrame{std::make_unique_for_overwrite<uint8_t[]>(n), n}; }

}  // namespace

InFrames::InFrames(tovel::ByteStream& conn, size_t limit, size_t stage) : conn_(conn), limit_(limit), stage_(stage) {}

tovel::Result<std::optional<InFrame>> InFrames::Next() {
  for (;;) {
    const size_t avail = end_ - start_;
    if (avail >= 4) {
      const size_t n = tovel::BytesToUint32(std::span<const uint8_t, 4>(stage_.data() + start_, 4));
      // The limit counts the 4 length bytes too: with a limit of 1024, a payload of 1020 passes
      // and 1021 fails.
      if (n > limit_ - 4) return tovel::Fail(tovel::kTokenTooLong);
      if (avail - 4 >= n) {
        InFrame f = NewFrame(n);
        if (n) std::memcpy(f.bytes.get(), stage_.data() + start_ + 4, n);
        start_ += 4 + n;
        return std::optional<InFrame>(std::move(f));
      }
      if (4 + n > stage_.size()) {
        // Too large to stage: what arrived so far is moved over, the rest
        // read straight into the frame.
        InFrame f = NewFrame(n);
        size_t have = avail - 4;
        std::memcpy(f.bytes.get(), stage_.data() + start_ + 4, have);
        // The staged bytes all belong to this frame, since avail - 4 < n here, so emptying the
        // buffer loses nothing.
        start_ = end_ = 0;
        if (eof_) return tovel::Fail(tovel::kIncompleteData);
        while (have < n) {
          auto got = conn_.Read({f.bytes.get() + have, n - have});
          if (!got) return std::unexpected(got.error());
          if (*got == 0) {
            eof_ = true;
            return tovel::Fail(tovel::kIncompleteData);
          }
          have += *got;
        }
        return std::optional<InFrame>(std::move(f));
      }
    }
    if (eof_) {
      if (avail == 0) return std::optional<InFrame>{};
      return tovel::Fail(tovel::kIncompleteData);
    }
    if (start_ > 0) {  // move the unconsumed bytes to the front before reading more
      std::memmove(stage_.data(), stage_.data() + start_, avail);
      end_ = avail;
      start_ = 0;
    }
    // A frame still incomplete here fits the buffer, so the move has left room to read; a full
    // buffer would ask for zero bytes, and the answer would pass for the end of the stream.
    auto got = conn_.Read({stage_.data() + end_, stage_.size() - end_});
    if (!got) return std::unexpected(got.error());
    if (*got == 0) eof_ = true;
    end_ += *got;
  }
}

}  // namespace tovelcli
