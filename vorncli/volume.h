// Volume: the mounted store for the life of the program: the remote stack,
// one file system and one FUSE host, mounted at the first sign-in and kept
// mounted while connections come and go; the FUSE host runs on a thread of
// its own until the volume is unmounted.
//
// The remote stack, top to bottom, every layer as long-lived as the volume:
//   FileSys -> metacache::CachingRemote (RemoteOps, reset per connection)
//     -> seal::SealedRemote (RemoteOps over WireOps, the format set at each
//        sign-in) -> BlockCacheLayer (WireOps, the block cache store opened
//        once) -> link::RemoteLink (WireOps: waits for a connection, resends,
//        exactly-once tickets) -> the carrier of the connection there is
//        (tovelcli/carrier.h, made per connection by the main flow).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovelcli/block_cache_layer.h"
#include "tovelcli/seal/sealed_remote.h"
#include "tovelcli/signal_queue.h"
#include "vorncli/filesys/filesys.h"
#include "vorncli/filesys/fuse_binding.h"
#include "vorncli/link/remote_link.h"
#include "vorncli/metacache/caching_remote.h"

namespace vorncli {

// What the mount thread posts into the signal queue when the mount ended
// without being asked to: not a signal number.
inline constexpr int kMountEnded = 0;

class Volume : public std::enable_shared_from_this<Volume> {
 public:
  // argv: what the FUSE host's mount receives (program name, mount point,
  // "-f", the program's own arguments). sigchan gets kMountEnded when the
  // volume ends without being asked to (unmounted from outside, or the mount
  // failed), so that the program ends. The file system starts threads of its
  // own: make the volume only after the signal watcher has blocked the signals.
  // The block cache store at cachePath is opened here, once (a store that
  // cannot be opened: logs and exits 1); cacheStats receives its figures.
  static std::shared_ptr<Volume> Make(std::string mountpoint, std::vector<std::string> argv,
                                      std::chrono::milliseconds reconnectWait,
                                      std::chrono::milliseconds attrTtl, filesys::FileSysOptions files,
                                      std::shared_ptr<tovelcli::SignalQueue> sigchan, const std::string& cachePath,
                                      std::shared_ptr<tovelcli::CacheStats> cacheStats);
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  link::RemoteLink& Link() { return link_; }
  // A connection has signed in: calls seal in `format` (the account's content
  // key, the format its server announced), the metadata cache starts afresh
  // with `cache`, and calls run on `carrier` (which holds its connection).
  void Serve(std::shared_ptr<tovelcli::WireOps> carrier, std::unique_ptr<tovelcli::seal::ContentFormat> format,
             metacache::CacheOptions cache);
  // That connection's loop has ended: calls wait for the next Serve, and
  // nothing the metadata cache knew is answered meanwhile.
  void Lost();
  // Returns once the reads' writes to the block cache store are in it.
  void DrainBlockCache() { blockCache_->Drain(); }
  // What the open files still have to push (for the status socket).
  std::vector<filesys::OpenFileStatus> OpenFiles() { return fs_.OpenFiles(); }

  // Starts the mount thread on the first call; later calls, and calls after
  // Stop was asked, do nothing.
  void MountOnce();
  // True once MountOnce has started the mount.
  bool Mounting() const;
  // The program ends: no mount starts from now on, a running mount is asked
  // to unmount, and the last release of a file keeps what it could not push
  // for the final push. The link stays open (the final push needs it). Safe
  // from any thread, any number of times.
  void RequestStop();
  // RequestStop, then waits until the mount has ended (bounded: after
  // settleTime a forced unmount, then a short last wait). drain is called
  // while waiting (the main flow takes pending signals with it).
  void Stop(std::chrono::milliseconds settleTime, const std::function<void()>& drain = {});
  // The final push through the link (FileSys::PushAll): true when every
  // written block has reached the server.
  bool PushPending(std::chrono::milliseconds patience, const std::function<bool()>& stop) {
    return fs_.PushAll(patience, stop);
  }
  // Once the link is closed: logs and drops what never reached the server
  // (FileSys::TakeUnpushed); returns the written blocks lost.
  size_t TakeUnpushed();
  // The mount failed (the program then ends with status 1).
  bool MountFailed() const;

 private:
  Volume(std::string mountpoint, std::vector<std::string> argv, std::chrono::milliseconds reconnectWait,
         std::chrono::milliseconds attrTtl, filesys::FileSysOptions files,
         std::shared_ptr<tovelcli::SignalQueue> sigchan, const std::string& cachePath,
         std::shared_ptr<tovelcli::CacheStats> cacheStats);
  void serve();  // body of the mount thread
  bool waitEnded(std::chrono::milliseconds d);

  const std::string mountpoint_;
  const std::vector<std::string> argv_;
  const std::shared_ptr<tovelcli::SignalQueue> sigchan_;
  link::RemoteLink link_;
  const std::unique_ptr<tovelcli::BlockCacheLayer> blockCache_;  // over link_
  tovelcli::seal::SealedRemote sealed_;                          // over *blockCache_
  metacache::CachingRemote meta_;                                // over sealed_
  metacache::CacheOptions metaOptions_;                          // the last Serve's (under mu_)
  filesys::FileSys fs_;                                          // over meta_
  filesys::FuseHost host_;

  // Guards the mount's state below and metaOptions_; taken alone, never
  // across a call into the stack.
  mutable std::mutex mu_;
  std::condition_variable ended_;
  bool started_ = false;   // the mount thread was started
  bool stopping_ = false;  // the program is ending: its own unmount, not an outside one
  bool done_ = false;      // the mount thread's Mount has returned
  bool failed_ = false;    // ... with a failure
};

// Arms the logger's fatal hook: a fatal condition while this process has the
// volume mounted detaches the mount first, so that no dead volume is left.
void UnmountOnFatal(const std::string& mountpoint);

}  // namespace vorncli
