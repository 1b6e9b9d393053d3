#include "vorncli/status_service.h"

#include <system_error>

#include "tovellib/log.h"

namespace vorncli {

std::unique_ptr<status::StatusServer> ServeStatus(const std::string& socketPath, std::shared_ptr<Volume> volume,
                                                  std::shared_ptr<status::ConnectionBoard> board,
                                                  std::string cachePath,
                                                  std::shared_ptr<tovelcli::CacheStats> cacheStats) {
  status::StatusSources sources;
  sources.connection = [board] { return board->Snapshot(); };
  sources.files = [volume] {
    std::vector<status::FileFigures> files;
    for (const auto& f : volume->OpenFiles()) {
      files.push_back({f.path, f.inode, f.pendingBytes, f.inFlightBytes, f.pushesInFlight,
                       f.latchedErr != 0 ? std::generic_category().message(f.latchedErr) : ""});
    }
    return files;
  };
  // The store's size as its client last measured it (as it lies on disk
  // before the first connection opens it), and the bytes the run's cached
  // reads took from it instead of the wire.
  sources.cache = [cachePath = std::move(cachePath), cacheStats] {
    const uint64_t store = cacheStats->StoreBytes();
    return status::CacheFigures{store != 0 ? store : status::StoreBytesOnDisk(cachePath), cacheStats->SavedBytes()};
  };
  auto server = status::StatusServer::Start(socketPath, std::move(sources));
  if (!server) {
    VLOG("no status socket: {}", server.error().msg);
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace vorncli
