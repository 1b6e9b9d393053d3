/*
 * Gathers a status report from whichever providers are set and adds up the block cache store's
 * size on disk.
 */
#include "vorncli/status/sources.h"

#include <sys/stat.h>

namespace vorncli::status {

StatusReport Collect(const StatusSources& sources) {
  StatusReport r;
  if (sources.connection) r.connection = sources.connection();
  if (sources.files) r.files = sources.files();
  if (sources.cache) r.cache = sources.cache();
  return r;
}

uint64_t StoreBytesOnDisk(const std::string& cachePath) {
  uint64_t total = 0;
  for (const std::string& p : {cachePath, cachePath + "-wal"}) {
    struct stat st {};
    // A name that is missing or no regular file counts as 0 bytes.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace vorncli::status
