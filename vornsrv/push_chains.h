// The pushes of one connection: for each file whose last Write here was not
// applied, the code it was answered with. A client keeps more than one push
// of a file in flight; it marks each push it sends before the previous one
// was answered (Write.after_previous), and such a push is refused with the
// earlier one's code. So a refused push is never overtaken by a later one
// the client sent before it saw the refusal, and a file written from start
// to end that meets a refusal (a full quota) stays a prefix of itself. A
// Write without the mark starts afresh (the client's retry of what was
// refused).
//
// A connection's data-changing requests take effect one at a time, in
// arrival order (session.h); the mutex only makes each call safe on its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "vornsrv/codes.h"

namespace vornsrv {

class PushChains {
 public:
  // The code a Write of inode marked after_previous is refused with: the
  // code of the file's last Write here when that was not applied, else kOk.
  Code RefusalFor(uint64_t inode) const;
  // The outcome of a Write of inode that was served (kOk: applied).
  void Record(uint64_t inode, Code outcome);

 private:
  // A bound on what one connection makes the server remember: past it all
  // is forgotten at once (a marked push is then applied as if unmarked; only
  // that connection's own files can be affected).
  static constexpr size_t kMaxRefused = 4096;

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Code> refused_;  // inode -> code of its last, refused Write
};

}  // namespace vornsrv
