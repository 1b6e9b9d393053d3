// Platform differences of the mounted file system: errno names, the xattr
// flag values, the utimensat markers and the forced unmount of a mount point.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "vorncli/filesys/attr.h"

namespace vorncli::filesys::platform {

// "No such extended attribute": ENOATTR where the platform has it, else ENODATA (Linux).
#ifdef ENOATTR
constexpr int kErrNoAttr = ENOATTR;
#else
constexpr int kErrNoAttr = ENODATA;
#endif

// The host's own setxattr flags.
constexpr int kXattrCreate = XATTR_CREATE;
constexpr int kXattrReplace = XATTR_REPLACE;

// Extended attributes that stand for services the volume does not offer:
// security labels (SELinux) and POSIX access control lists, which the kernel
// would read and enforce only on a file system that implements them. Setting
// one is refused and asking for one that is not stored answers "not
// supported", so that tools (ls -l, cp -a, rsync, tar) stop asking for every
// file, as they do on any file system without them.
inline bool UnofferedXattr(std::string_view name) {
  return name == "security.selinux" || name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

// Markers in tv_nsec of a utimens request: "set to now" and "leave unchanged".
#if defined(UTIME_NOW) && defined(UTIME_OMIT)
constexpr long kUtimeNow = UTIME_NOW;
constexpr long kUtimeOmit = UTIME_OMIT;
#else
constexpr long kUtimeNow = -1;   // never produced by a host without the markers
constexpr long kUtimeOmit = -2;
#endif
constexpr bool kHasUtimeMarkers =
#if defined(UTIME_NOW) && defined(UTIME_OMIT)
    true;
#else
    false;
#endif

// Fills *st with a: every field the platform has (birth time and file flags
// where it has them), zeros elsewhere (no device numbers).
void FillStat(const Attr& a, struct stat* st);

// Detaches the mount at mountpoint at once, even while it is busy, so that the
// threads serving it wake up. As root by umount2(MNT_DETACH) (unmount(MNT_FORCE)
// on macOS); otherwise through the setuid helper (fusermount / fusermount3
// "-u -z"). Does nothing visible when mountpoint is not mounted. Returns true
// when some method succeeded.
bool ForceUnmountPath(const std::string& mountpoint);

// A handle on the root of the file system mounted at mountpoint that outlives
// a detach (-1 where the platform has none). Opening it sends no request.
int HoldMountRoot(const std::string& mountpoint);

// Sends the file system behind a held root one request that it answers
// locally (an access check), so that a serving thread blocked on the device
// wakes and sees that the loop is to end; then lets the handle go.
void PokeMountRoot(int fd);

}  // namespace vorncli::filesys::platform
