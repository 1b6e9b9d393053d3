// What a rename must refuse before it changes anything, the same in every
// backend.
#pragma once

#include <cstdint>

#include "vornsrv/store.h"

namespace vornsrv {

// from and to are resolved paths (their parent, and the node's attributes
// when it exists; from's does); parentOf(inode) answers a node's parent (0 at
// the root) as Out<uint64_t>. Answers false when both name one node already
// (nothing to do), true when the rename may go ahead and replace whatever to
// names (a directory target must still be empty: the removal checks that).
template <class Resolved, class ParentOf>
Out<bool> RenameAllowed(const Resolved& from, const Resolved& to, ParentOf&& parentOf) {
  if (from.parent == 0 || to.parent == 0) return Err(kEPERM);  // the root is neither moved nor replaced
  const Attr& src = *from.attr;
  if (to.attr && to.attr->inode == src.inode) return false;
  if (src.IsDir()) {  // never into its own subtree
    for (uint64_t up = to.parent; up != 0;) {
      if (up == src.inode) return Err(kEPERM);
      auto p = parentOf(up);
      if (!p) return Err(p.error());
      up = *p;
    }
  }
  if (to.attr) {
    if (src.IsDir() && !to.attr->IsDir()) return Err(kENOTDIR);
    if (!src.IsDir() && to.attr->IsDir()) return Err(kEISDIR);
  }
  return true;
}

}  // namespace vornsrv
