// Where the figures of a status report come from: one provider per part, set
// by the main flow. A provider left empty gives that part's defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorncli/status/report.h"

namespace vorncli::status {

struct StatusSources {
  std::function<ConnectionFigures()> connection;
  std::function<std::vector<FileFigures>()> files;
  std::function<CacheFigures()> cache;
};

StatusReport Collect(const StatusSources& sources);

// The block cache store's size on disk: its file and the write-ahead log
// beside it (either may be missing).
uint64_t StoreBytesOnDisk(const std::string& cachePath);

}  // namespace vorncli::status
