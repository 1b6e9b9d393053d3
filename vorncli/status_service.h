// The status socket of this run: what vornctl status asks. Its figures come
// from the volume's open files, the connection board the main flow keeps,
// and the block cache store's figures.
#pragma once

#include <memory>
#include <string>

#include "tovelcli/cache_stats.h"
#include "vorncli/status/connection_board.h"
#include "vorncli/status/server.h"
#include "vorncli/volume.h"

namespace vorncli {

// Serves the socket at socketPath until the result is destroyed; null (and
// one log line) when it cannot be served: the volume works without it.
std::unique_ptr<status::StatusServer> ServeStatus(const std::string& socketPath, std::shared_ptr<Volume> volume,
                                                  std::shared_ptr<status::ConnectionBoard> board,
                                                  std::string cachePath,
                                                  std::shared_ptr<tovelcli::CacheStats> cacheStats);

}  // namespace vorncli
