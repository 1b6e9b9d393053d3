/*
 * Copies a server Stat into an Attr field by field, with the owner taken from the arguments; nlink
 * is not set here and keeps its default of 1.
 */
#include "vorncli/filesys/attr.h"

namespace vorncli::filesys {

Attr AttrOf(const proto::Stat& s, uint32_t uid, uint32_t gid) {
  Attr a;
  a.inode = s.inode();
  a.mode = s.mode();
  a.size = s.size();
  a.blocks = s.numblks();
  a.blockSize = s.blocksize();
  a.uid = uid;
  a.gid = gid;
  a.atime = tovel::InstantOf(s.atime());
  a.mtime = tovel::InstantOf(s.mtime());
  a.ctime = tovel::InstantOf(s.ctime());
  a.crtime = tovel::InstantOf(s.birthtime());
  a.flags = s.flags();
  return a;
}

}  // namespace vorncli::filesys
