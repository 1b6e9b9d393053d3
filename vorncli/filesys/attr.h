// Attr: a node's attributes as this client answers them to the host. Made
// from the server's proto::Stat at the FileSys boundary (AttrOf), turned into
// the platform's struct stat by the FUSE binding (platform::FillStat), so
// that neither the wire's type reaches the binding nor the platform's reaches
// FileSys.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "tovellib/proto/packet.pb.h"
#include "tovellib/time_convert.h"

namespace vorncli::filesys {

struct Attr {
  uint64_t inode = 0;
  uint32_t mode = 0;       // type and permission bits
  uint64_t size = 0;       // bytes
  uint64_t blocks = 0;     // 4096-byte blocks, as the server counts them
  uint32_t blockSize = 0;  // the server's preferred I/O size
  uint32_t nlink = 1;      // every node has exactly one name
  // The owner: whoever makes the request (the store keeps no owners).
  uint32_t uid = 0;
  uint32_t gid = 0;
  // A time the server did not send is the epoch.
  tovel::Instant atime{};
  tovel::Instant mtime{};
  tovel::Instant ctime{};   // the status change time (chgtime on macOS)
  tovel::Instant crtime{};  // the creation (birth) time
  uint32_t flags = 0;       // BSD file flags (chflags)

  bool IsDir() const { return (mode & S_IFMT) == S_IFDIR; }
  bool operator==(const Attr&) const = default;
};

// The attributes of s, owned by uid and gid.
Attr AttrOf(const proto::Stat& s, uint32_t uid, uint32_t gid);

}  // namespace vorncli::filesys
