#include "vorncli/volume.h"

#include <atomic>
#include <thread>

#include "tovellib/log.h"

namespace vorncli {
namespace {

using namespace std::chrono_literals;

// The logger's fatal hook is a plain function pointer, so what it needs sits
// in static storage: the mount point is set before any thread starts and
// never changes; the counter says whether a Mount call is in progress.
struct FatalUnmount {
  static inline std::string mountpoint;
  static inline std::atomic<int> mounting{0};
  static void Hook() {
    if (mounting.load() > 0) filesys::ForceUnmount(mountpoint);
  }
};

}  // namespace

void UnmountOnFatal(const std::string& mountpoint) {
  FatalUnmount::mountpoint = mountpoint;
  tovel::log::SetFatalHook(&FatalUnmount::Hook);
}

std::shared_ptr<Volume> Volume::Make(std::string mountpoint, std::vector<std::string> argv,
                                     std::chrono::milliseconds reconnectWait, std::chrono::milliseconds attrTtl,
                                     filesys::FileSysOptions files, std::shared_ptr<tovelcli::SignalQueue> sigchan,
                                     const std::string& cachePath, std::shared_ptr<tovelcli::CacheStats> cacheStats) {
  return std::shared_ptr<Volume>(new Volume(std::move(mountpoint), std::move(argv), reconnectWait, attrTtl,
                                            std::move(files), std::move(sigchan), cachePath, std::move(cacheStats)));
}

Volume::Volume(std::string mountpoint, std::vector<std::string> argv, std::chrono::milliseconds reconnectWait,
               std::chrono::milliseconds attrTtl, filesys::FileSysOptions files,
               std::shared_ptr<tovelcli::SignalQueue> sigchan, const std::string& cachePath,
               std::shared_ptr<tovelcli::CacheStats> cacheStats)
    : mountpoint_(std::move(mountpoint)),
      argv_(std::move(argv)),
      sigchan_(std::move(sigchan)),
      link_(reconnectWait),
      blockCache_(tovelcli::BlockCacheLayer::Open(link_, cachePath, std::move(cacheStats))),
      sealed_(*blockCache_, nullptr),
      meta_(sealed_, metacache::CacheOptions{.ttl = attrTtl, .clock = {}, .xattrCounts = false}),
      metaOptions_{.ttl = attrTtl, .clock = {}, .xattrCounts = false},
      fs_(meta_, std::move(files)),
      host_(fs_, attrTtl) {}

void Volume::Serve(std::shared_ptr<tovelcli::WireOps> carrier, std::unique_ptr<tovelcli::seal::ContentFormat> format,
                   metacache::CacheOptions cache) {
  {
    std::lock_guard lock(mu_);
    metaOptions_ = cache;
  }
  sealed_.SetFormat(std::move(format));
  meta_.Reset(std::move(cache));
  link_.Attach(std::move(carrier));
}

void Volume::Lost() {
  link_.Detach();
  metacache::CacheOptions options;
  {
    std::lock_guard lock(mu_);
    options = metaOptions_;
  }
  meta_.Reset(std::move(options));
}

void Volume::MountOnce() {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopping_) return;
    started_ = true;
  }
  // The thread holds a share of the volume: a mount that outlives the main
  // flow's bounded wait still finds its objects alive.
  std::thread([self = shared_from_this()] { self->serve(); }).detach();
}

bool Volume::Mounting() const {
  std::lock_guard lock(mu_);
  return started_;
}

void Volume::serve() {
  std::string why;
  if (!filesys::FuseAvailable(&why)) VFATAL("fuse cannot be found: {}", why);
  FatalUnmount::mounting.fetch_add(1);
  const int rc = host_.Mount(argv_);
  FatalUnmount::mounting.fetch_sub(1);
  bool asked;
  {
    std::lock_guard lock(mu_);
    done_ = true;
    failed_ = rc != 0;
    asked = stopping_;
  }
  ended_.notify_all();
  // Unmounted from outside, or the mount failed: either way the program ends.
  if (!asked) sigchan_->Post(kMountEnded);
}

void Volume::RequestStop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  fs_.HoldUnsent();
  host_.Unmount();
}

size_t Volume::TakeUnpushed() {
  // The link is closed: pushes still under way fail at once.
  size_t blocks = 0;
  for (const auto& file : fs_.TakeUnpushed(std::chrono::seconds(5))) blocks += file.blocks;
  return blocks;
}

bool Volume::waitEnded(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, d, [&] { return done_ || !started_; });
}

void Volume::Stop(std::chrono::milliseconds settleTime, const std::function<void()>& drain) {
  RequestStop();
  const auto deadline = std::chrono::steady_clock::now() + settleTime;
  bool done = false;
  while (!(done = waitEnded(100ms)) && std::chrono::steady_clock::now() < deadline) {
    if (drain) drain();
  }
  if (done) return;
  VLOG("the mount is still running; forcing the unmount of {}", mountpoint_);
  filesys::ForceUnmount(mountpoint_);
  waitEnded(2s);
}

bool Volume::MountFailed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace vorncli
