#include "vorncli/mainflow.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "tovelcli/ftpclient.h"
#include "tovelcli/signal_queue.h"
#include "tovellib/log.h"
#include "vorncli/dialogue.h"
#include "vorncli/filesys/filesys.h"
#include "vorncli/filesys/fuse_binding.h"
#include "vorncli/signals.h"
#include "vorncli/signin.h"
#include "vornlib/config.h"

namespace vorncli {
namespace {

using namespace std::chrono_literals;
using filesys::FileSys;
using filesys::FuseHost;
using tovelcli::FtpClient;
using tovelcli::SignalQueue;

// How long the main flow waits for a connection's sign-in task (and with it
// the mount) to finish once it has asked for the unmount.
constexpr auto kSettleTime = 10s;

// The account requests of one connection, carried by its FtpClient.
class FtpAccount final : public AccountClient {
 public:
  explicit FtpAccount(FtpClient& c) : c_(c) {}
  Result<SignupReply> Signup(const proto::Signup_Data& data, const std::string& sign) override {
    auto r = c_.Signup(data, sign);
    if (!r) return std::unexpected(r.error());
    return SignupReply{r->keyId, r->accId, std::move(r->email)};
  }
  Result<std::pair<std::string, std::string>> Signin(const proto::Signin_Data& data,
                                                     const std::string& sign) override {
    return c_.Signin(data, sign);
  }
  void SetupKey(const Key* key) override { c_.SetupKey(key); }

 private:
  FtpClient& c_;
};

// Everything of one connection. Shared by the main flow and the connection's
// sign-in task, so that a task the main flow stops waiting for still finds
// its objects alive.
struct Connection {
  std::unique_ptr<FtpClient> ftp;
  std::unique_ptr<FileSys> fs;
  std::unique_ptr<FuseHost> host;
  Key contentKey{};                // read by the client once installed
  std::atomic<bool> goon{false};   // written by the main flow before it unmounts
  std::atomic<bool> mountFailed{false};

  std::mutex mu;
  std::condition_variable cv;
  bool abandoned = false;  // the main flow is done with this connection: never mount
  bool taskDone = false;

  // True when mounting may go ahead; false once the connection is abandoned.
  bool claimMount() {
    std::lock_guard lk(mu);
    return !abandoned;
  }
  void abandon() {
    std::lock_guard lk(mu);
    abandoned = true;
  }
  void finishTask() {
    std::lock_guard lk(mu);
    taskDone = true;
    cv.notify_all();
  }
  bool waitTask(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return taskDone; });
  }
};

// The FUSE host of the current connection, for the signal watcher.
class CurrentHost {
 public:
  void Set(FuseHost* h) {
    std::lock_guard lk(mu_);
    host_ = h;
  }
  void Unmount() {
    std::lock_guard lk(mu_);
    if (host_) host_->Unmount();
  }

 private:
  std::mutex mu_;
  FuseHost* host_ = nullptr;
};

// A fatal condition while this process has the volume mounted would leave a
// dead mount behind: the logger's fatal hook detaches it first. A plain
// function pointer reaches only static storage; both are set before any
// thread starts and the mount point never changes afterwards.
struct UnmountOnFatal {
  static inline std::string mountpoint;
  static inline std::atomic<int> mounting{0};  // Mount calls of this process in progress
  static void Hook() {
    if (mounting.load() > 0) filesys::ForceUnmount(mountpoint);
  }
  static void Arm(const std::string& mp) {
    mountpoint = mp;
    tovel::log::SetFatalHook(&Hook);
  }
};

void printText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

struct Flow {
  const Paths& paths;
  const std::vector<std::string>& args;
  std::shared_ptr<SignalQueue> sigchan;
  std::shared_ptr<CurrentHost> current;
  // True while the loop dials. A dial has no time-out of its own, so a signal
  // then ends the program at once: nothing is mounted between connections.
  std::shared_ptr<std::atomic<bool>> dialing;
  std::string code;
  Key passHash{};
  KeyFile keyFile;

  // The mount step of one connection.
  void runfs(Connection& conn, const std::string& nickname, const std::string& label) {
    const PrivKey& priv = *keyFile.priv;
    std::string banner = "\n-----------------------------------\n";
    banner += fmt::format("欢迎 '{}' 使用 VORN (正在使用密钥 '{}')\n", nickname, label);
    banner += fmt::format("密钥文件: {}\n", keyFile.keyPath);
    banner += fmt::format("密钥ID: {}\n", getKeyId(priv));
    banner += fmt::format("帐号ID: {}\n", getAccId(priv));
    banner += fmt::format("Email: {}\n", getEmail(priv));
    banner += "-----------------------------------\n";
    printText(banner);

    if (!conn.claimMount()) return;  // the connection is gone: never mount for it
    std::string why;
    if (!filesys::FuseAvailable(&why)) VFATAL("fuse cannot be found: {}", why);
    std::vector<std::string> argv{args.at(0), paths.mountpoint, "-f"};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    UnmountOnFatal::mounting.fetch_add(1);
    if (conn.host->Mount(argv) != 0) conn.mountFailed.store(true);
    UnmountOnFatal::mounting.fetch_sub(1);
    // Not asked for by the connection loop: unmounted from outside, or the
    // mount failed. Either way the program ends.
    if (!conn.goon.load()) sigchan->Post(SIGINT);
  }

  std::shared_ptr<Connection> connect(std::unique_ptr<tovel::ByteStream> stream) {
    auto conn = std::make_shared<Connection>();
    conn->ftp = FtpClient::Init(std::move(stream), paths.cachePath);
    if (!conn->ftp) VFATAL("cannot start the remote client");
    conn->fs = std::make_unique<FileSys>(*conn->ftp);
    conn->host = std::make_unique<FuseHost>(*conn->fs);
    conn->host->EnableReaddirPlus();
    return conn;
  }

  std::thread startSignin(const std::shared_ptr<Connection>& conn) {
    return std::thread([this, conn] {
      FtpAccount account(*conn->ftp);
      signin(code, passHash, account, keyFile, conn->contentKey,
             [&](const std::string& nickname, const std::string& label) { runfs(*conn, nickname, label); });
      conn->finishTask();
    });
  }

  // Waits for the sign-in task (and so the mount) to end, taking any signal
  // meanwhile so that a mount step posting its interrupt never blocks. After
  // the bound the task is left running; it owns a share of the connection.
  // drainSignals: only when the program is ending anyway; after a lost
  // connection a signal must stay queued for the loop's next check.
  void settle(const std::shared_ptr<Connection>& conn, std::thread& task, bool drainSignals) {
    auto deadline = std::chrono::steady_clock::now() + kSettleTime;
    bool done = false;
    while (!(done = conn->waitTask(100ms)) && std::chrono::steady_clock::now() < deadline) {
      if (drainSignals) sigchan->TryTake();
    }
    if (done) {
      task.join();
      return;
    }
    VLOG("sign-in task still running; forcing the unmount of {}", paths.mountpoint);
    filesys::ForceUnmount(paths.mountpoint);
    if (conn->waitTask(2s)) task.join();
    else task.detach();
  }

  int connectionLoop() {
    const std::string serverName = vorn::VORNSrvName();
    for (;;) {
      dialing->store(true);
      if (sigchan->TryTake()) return 0;
      auto stream = tovelcli::Connect(vorn::VORNSrvAddr(vorn::VORNSrvHost()), serverName);
      dialing->store(false);
      if (!stream) {
        VLOG("{}", stream.error().msg);
        if (sigchan->TakeFor(1s)) return 0;
        continue;
      }
      auto conn = connect(std::move(*stream));
      current->Set(conn->host.get());
      std::thread task = startSignin(conn);

      auto res = conn->ftp->HandleRequests(*sigchan);
      conn->goon.store(res.goon);
      if (res.err) VLOG("{}", res.err->msg);
      conn->abandon();

      if (!res.goon) {
        // A signal (the watcher already asked the host to unmount), an
        // outside unmount, or a failed mount: wait until nothing is mounted.
        conn->host->Unmount();
        settle(conn, task, true);
        current->Set(nullptr);
        return conn->mountFailed.load() ? 1 : 0;
      }
      conn->host->Unmount();
      filesys::ForceUnmount(paths.mountpoint);
      settle(conn, task, false);
      current->Set(nullptr);
    }
  }
};

}  // namespace

int MainFlow(const Paths& paths, const std::vector<std::string>& args) {
  tovel::log::SwitchToSourceFormat();
  UnmountOnFatal::Arm(paths.mountpoint);

  // Without FUSE nothing can be mounted: say so before an enrolment code is
  // spent or a password asked for.
  if (std::string why; !filesys::FuseAvailable(&why)) VFATAL("fuse cannot be found: {}", why);

  Flow flow{paths,
            args,
            std::make_shared<SignalQueue>(),
            std::make_shared<CurrentHost>(),
            std::make_shared<std::atomic<bool>>(false),
            "",
            {},
            {paths.keyPath, nullptr}};

  struct stat st;
  bool firstRun = ::stat(paths.keyPath.c_str(), &st) != 0 && errno == ENOENT;
  if (firstRun) {
    DialogueResult d = firstRunDialogue(paths.keyPath);
    if (!d.proceed) return 0;
    flow.code = std::move(d.code);
    flow.passHash = PassHash(d.password);
    std::fill(d.password.begin(), d.password.end(), '\0');
  } else {
    DialogueResult d = unlockDialogue();
    flow.passHash = PassHash(d.password);
    std::fill(d.password.begin(), d.password.end(), '\0');
    flow.keyFile.priv = PrivKey::Init(paths.keyPath);
    if (!checkPassword(*flow.keyFile.priv, flow.passHash)) return 0;
  }

  StartSignalWatcher(flow.sigchan, [current = flow.current, dialing = flow.dialing] {
    if (dialing->load()) {
      std::fflush(stdout);
      _exit(0);
    }
    current->Unmount();
  });
  return flow.connectionLoop();
}

}  // namespace vorncli
