// The Writes of one connection, file by file. A Write sent while another
// Write of the same file is unanswered follows it:
// - to a server that announced "ordered-pushes" it goes out at once, marked
//   Write.after_previous, and that server applies it only if the earlier
//   one was applied (else it is refused with the same code);
// - to one that did not, it waits until the earlier one is answered, and
//   fails with the earlier one's error, unsent, when that one failed.
// Either way a file's Writes of one connection take effect in the order
// they were sent, and none that followed a refused one does: a file written
// from start to end that meets a refusal (a full quota) holds a prefix of
// itself. The writer keeps at most two pushes of a file in flight, so at
// most one Write waits here.
//
// The decision and the write of the request go together, under one lock
// (Turn), so that the mark always refers to the Write sent just before. A
// resend on another connection starts unmarked there: after a lost
// connection two pushes of a file may be applied in either order, which is
// safe for their blocks, since the writer never puts a block in two pushes
// at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "tovellib/error.h"

namespace tovelcli {

// The extension under which a server applies a marked Write only after the
// connection's previous Write of the file was applied.
inline constexpr char kOrderedPushes[] = "ordered-pushes";

class WriteOrder {
 public:
  explicit WriteOrder(bool serverOrders) : serverOrders_(serverOrders) {}
  WriteOrder(const WriteOrder&) = delete;
  WriteOrder& operator=(const WriteOrder&) = delete;

  // One Write of a file on its way. Holds the connection's order lock from
  // Enter until Sent (or its end); counts as unanswered until its end.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    // Whether the Write goes out marked after_previous.
    bool AfterPrevious() const { return afterPrevious_; }
    // The error to fail with, unsent: the Write waited for an earlier one,
    // which failed (a server that does not order only).
    const std::optional<tovel::Error>& Refused() const { return refused_; }
    // The request is written (or could not be): later Writes may go out.
    void Sent();
    // How the Write ended: nothing for applied, else its error.
    void Answered(std::optional<tovel::Error> err) { err_ = std::move(err); }

   private:
    friend class WriteOrder;
    Turn(WriteOrder* order, uint64_t inode, std::unique_lock<std::mutex> lock, bool afterPrevious,
         std::optional<tovel::Error> refused);
    WriteOrder* order_;
    uint64_t inode_;
    std::unique_lock<std::mutex> lock_;
    bool afterPrevious_;
    std::optional<tovel::Error> refused_;
    std::optional<tovel::Error> err_;
  };

  // Takes the order lock and counts a Write of inode; for a server that
  // does not order, first waits until no Write of inode is unanswered.
  Turn Enter(uint64_t inode);

 private:
  // The Writes of one file while any is unanswered or waiting.
  struct Chain {
    uint32_t unanswered = 0;
    uint32_t waiting = 0;
    std::optional<tovel::Error> failed;  // the error of the last one answered, if it failed
  };
  // A Turn has ended (err: how its Write ended; refused: it was never sent).
  void leave(uint64_t inode, bool sent, std::optional<tovel::Error> err);

  const bool serverOrders_;
  std::mutex mu_;
  std::condition_variable answered_;
  std::unordered_map<uint64_t, Chain> chains_;
};

}  // namespace tovelcli
