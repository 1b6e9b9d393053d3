// What the open files still have to push, for the status command.
#include "vorncli/filesys/filesys.h"

namespace vorncli::filesys {

std::vector<OpenFileStatus> FileSys::OpenFiles() {
  const Records open = openRecords();
  std::vector<OpenFileStatus> out;
  out.reserve(open.size());
  for (const auto& [inode, f] : open) {
    auto lock = sync(*f);
    OpenFileStatus s;
    s.inode = inode;
    s.path = f->openedPath;
    for (const auto& [index, data] : f->wrBuf) s.pendingBytes += data->size();
    s.inFlightBytes = f->pushes.bytes;
    s.pushesInFlight = f->pushes.count;
    s.latchedErr = f->pushErr;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vorncli::filesys
