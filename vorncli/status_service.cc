#include "vorncli/status_service.h"

#include <system_error>

#include "tovellib/log.h"

namespace vorncli {

std::unique_ptr<status::StatusServer> ServeStatus(const std::string& socketPath, std::shared_ptr<Volume> volume,
                                                  std::shared_ptr<status::ConnectionBoard> board,
                                                  std::string cachePath) {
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
  // The store's size as it lies on disk. The bytes saved by cached reads are
  // counted by the block cache store of each connection's client; until those
  // counters are handed up here the report gives 0.
  sources.cache = [cachePath = std::move(cachePath)] {
    return status::CacheFigures{status::StoreBytesOnDisk(cachePath), 0};
  };
  auto server = status::StatusServer::Start(socketPath, std::move(sources));
  if (!server) {
    VLOG("no status socket: {}", server.error().msg);
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace vorncli
