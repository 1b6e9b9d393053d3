// Symbolic links.
#include "vorncli/filesys/filesys.h"

namespace vorncli::filesys {

int FileSys::Symlink(const std::string& target, const std::string& linkpath) { return -ENOSYS; }

int FileSys::Readlink(const std::string& path, std::span<char> buf) { return -ENOSYS; }

}  // namespace vorncli::filesys
