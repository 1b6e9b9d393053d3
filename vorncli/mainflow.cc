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
#include <optional>
#include <thread>

#include "tovelcli/carrier.h"
#include "tovelcli/ftpclient.h"
#include "tovelcli/seal/sealed_remote.h"
#include "tovelcli/signal_queue.h"
#include "tovellib/log.h"
#include "vorncli/dialogue.h"
#include "vorncli/link/connection_ended.h"
#include "vorncli/signals.h"
#include "vorncli/signin.h"
#include "vorncli/status/connection_board.h"
#include "vorncli/status_service.h"
#include "vorncli/volume.h"
#include "vornlib/config.h"

namespace vorncli {
namespace {

using namespace std::chrono_literals;
using tovelcli::FtpClient;
using tovelcli::SignalQueue;

// How long the main flow waits for the volume's unmount, and for a
// connection's sign-in task, before it stops waiting.
constexpr auto kSettleTime = 10s;
// After a refused sign-in at a reconnect the loop waits before it dials
// again: from the first, doubling up to the last, until a sign-in passes.
constexpr std::chrono::milliseconds kFirstSigninBackoff = 1s;
constexpr std::chrono::milliseconds kLastSigninBackoff = 16s;

// The account requests of one connection, carried by its FtpClient. A
// successful sign-in's whole answer (the extensions too) is kept in
// `answer` for the mount step.
class FtpAccount final : public AccountClient {
 public:
  FtpAccount(FtpClient& c, std::optional<tovelcli::SigninAnswer>& answer) : c_(c), answer_(answer) {}
  Result<SignupReply> Signup(const proto::Signup_Data& data, const std::string& sign) override {
    auto r = c_.Signup(data, sign);
    if (!r) return std::unexpected(r.error());
    return SignupReply{r->keyId, r->accId, std::move(r->email)};
  }
  Result<SigninReply> Signin(const proto::Signin_Data& data, const std::string& sign) override {
    auto r = c_.Signin(data, sign);
    if (!r) return std::unexpected(r.error());
    answer_ = *r;
    return SigninReply{std::move(r->nickname), std::move(r->label), std::move(r->keyCheck), r->format};
  }

 private:
  FtpClient& c_;
  std::optional<tovelcli::SigninAnswer>& answer_;
};

// Everything of one connection. Shared by the main flow, the connection's
// sign-in task and, once signed in, every call that runs on its carrier, so
// that the client and the carrier over it stay alive for all of them.
struct Connection {
  std::unique_ptr<FtpClient> ftp;
  std::optional<tovelcli::SigninAnswer> answer;  // what the server said at sign-in
  // The operations as carried over ftp, made in the mount step with what
  // the server said: what the volume's link calls. Ends with the connection.
  std::unique_ptr<tovelcli::Carrier> carrier;

  std::mutex mu;
  std::condition_variable cv;
  bool abandoned = false;  // the connection's loop has ended: never attach it
  bool taskDone = false;
  std::atomic<bool> signinRefused{false};  // the sign-in failed and the volume goes on

  // Runs attach unless the connection is abandoned; the main flow abandons it
  // under the same lock, so a connection is never attached after its end.
  template <class F>
  bool attachIfLive(F&& attach) {
    std::lock_guard lk(mu);
    if (abandoned) return false;
    attach();
    return true;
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

struct Flow {
  const Paths& paths;
  std::shared_ptr<SignalQueue> sigchan;
  std::shared_ptr<Volume> volume;
  // A call that a live connection does not answer fails after the same wait
  // as one that waits for a lost connection to come back.
  std::chrono::milliseconds requestGiveUp;
  // How long the metadata cache trusts an answer.
  std::chrono::milliseconds attrTtl;
  // True while the loop dials. A dial has no time-out of its own, so the end
  // does not wait for a loop that dials.
  std::shared_ptr<std::atomic<bool>> dialing;
  // The connection's state as the status socket reports it.
  std::shared_ptr<status::ConnectionBoard> board;
  // The block cache store's figures (the volume's store).
  std::shared_ptr<tovelcli::CacheStats> cacheStats;
  std::string code;
  Key passHash{};
  KeyFile keyFile;
  // Sign-in failures at reconnects: the last one logged (a streak of the
  // same failure is logged once), the wait before the next dial, and
  // whether the server refused this device for good. Written by sign-in
  // tasks, read by the loop after it settled them. refusalMu is taken under
  // a Connection's mu (when a sign-in attaches) and never the other way round.
  std::mutex refusalMu{};
  std::string lastRefusal{};
  std::chrono::milliseconds signinBackoff{0};
  std::atomic<bool> failedForGood{false};

  // The mount step of one connection, given what its sign-in returned: the
  // banner, then this connection serves the volume, which the first sign-in
  // mounts. The extensions come from the connection's whole sign-in answer.
  void runfs(const std::shared_ptr<Connection>& conn, const SignedIn& in) {
    const PrivKey& priv = *keyFile.priv;
    std::string banner = "\n-----------------------------------\n";
    banner += fmt::format("欢迎 '{}' 使用 VORN (正在使用密钥 '{}')\n", in.nickname, in.label);
    banner += fmt::format("密钥文件: {}\n", keyFile.keyPath);
    banner += fmt::format("密钥ID: {}\n", getKeyId(priv));
    banner += fmt::format("帐号ID: {}\n", getAccId(priv));
    banner += fmt::format("Email: {}\n", getEmail(priv));
    banner += "-----------------------------------\n";

    // The format the sign-in accepted (checkAccountFormat): never lower than
    // the key file's, never one this program cannot read.
    const tovelcli::SigninAnswer answer = conn->answer.value_or(tovelcli::SigninAnswer{});
    auto sealing = tovelcli::seal::MakeFormat(in.format, in.contentKey);  // keeps its own copy of the key
    if (!sealing) {
      if (!volume->Mounting()) VFATAL("{}", sealing.error().msg);
      VLOG("{}", sealing.error().msg);
      conn->ftp->End(sealing.error());  // as an outage: the loop dials again
      return;
    }
    conn->carrier = std::make_unique<tovelcli::Carrier>(*conn->ftp, answer);
    if (!volume->Mounting() && in.keyCheck.empty()) checkRootNames(*conn->carrier, **sealing);

    // Nothing is shown for a connection that ended while it signed in.
    conn->attachIfLive([&] {
      printText(banner);
      // The calls share the connection itself, which keeps its client and
      // the carrier over it alive.
      volume->Serve(std::shared_ptr<tovelcli::WireOps>(conn, conn->carrier.get()), std::move(*sealing),
                    metacache::CacheOptions{.ttl = attrTtl, .clock = {}, .xattrCounts = answer.xattrCounts});
      {
        std::lock_guard lk(refusalMu);
        lastRefusal.clear();
        signinBackoff = 0ms;
      }
      board->SignedIn(getEmail(priv), getAccId(priv));
      volume->MountOnce();
    });
  }

  // Without a key check from the server, the first mount tells a content key
  // that is not the account's by the root's names: none of them opens.
  static void checkRootNames(tovelcli::WireOps& carrier, const tovelcli::seal::ContentFormat& format) {
    auto names = tovelcli::seal::SealedRemote::CountRootNames(carrier, format);
    if (!names) return;  // the volume's own calls meet the failure
    if (names->entries > 0 && names->opened == 0) contentKeyMismatch();
    if (names->opened < names->entries) {
      VLOG("{} of {} names in the root do not open with this device's content key", names->entries - names->opened,
           names->entries);
    }
  }

  // The sign-in task of a connection: signs in (enrolling first on a first
  // run), then runs the mount step with what the server said; a failed
  // sign-in goes to takeOverSigninFailure, and ends the program when that
  // does not take it over.
  std::thread startSignin(const std::shared_ptr<Connection>& conn) {
    return std::thread([this, conn] {
      FtpAccount account(*conn->ftp, conn->answer);
      auto in = signin(code, passHash, account, keyFile);
      if (in) {
        runfs(conn, *in);  // in wipes its content key as it goes
      } else if (!takeOverSigninFailure(*conn, in.error())) {
        endSignin(in.error());
      }
      conn->finishTask();
    });
  }

  // Once the volume is mounted, a sign-in cut short by its connection's end,
  // or left unanswered by a server that pauses, waits for the next connection
  // instead of ending the program (and losing the pending blocks of open
  // files); that connection is ended, and the loop dials again.
  // So is a refusal: one that can change is tried again with backoff, one
  // that cannot leaves the volume mounted with every call failing.
  // Before the first mount every failure ends the program: false.
  bool takeOverSigninFailure(Connection& conn, const SigninFailed& failed) {
    const tovel::Error& e = failed.error;
    if (!volume->Mounting()) return false;
    const bool lost = link::ConnectionEnded(e) || e.msg == tovelcli::kRequestTimeout;
    if (failed.kind == SigninFailure::ForGood) {
      failedForGood = true;
      volume->Link().FailForGood();
      VLOG("sign-in refused for good: {}; every call fails until vorncli is stopped", e.msg);
    } else if (!lost) {
      conn.signinRefused = true;
      {
        std::lock_guard lk(refusalMu);
        if (lastRefusal != e.msg) VLOG("sign-in: {}", e.msg);
        lastRefusal = e.msg;
      }
      // The connection's end is logged too: a short line of its own, so that
      // the refusal itself is said once however often it comes.
      conn.ftp->End(tovel::Error{"connection closed after the refused sign-in"});
      return true;
    } else {
      VLOG("sign-in: {}", e.msg);
    }
    conn.ftp->End(e);  // never used unsigned: the loop dials again
    return true;
  }

  // Waits (bounded) for a connection's sign-in task. A task still running
  // afterwards is left alone: it owns a share of its connection, which is
  // abandoned, so it never attaches it.
  void settle(const std::shared_ptr<Connection>& conn, std::thread& task) {
    if (conn->waitTask(kSettleTime)) task.join();
    else task.detach();
  }

  // The connection whose loop runs now, if any: the end ends it.
  void setCurrent(std::shared_ptr<Connection> conn) {
    std::lock_guard lk(currentMu);
    current = std::move(conn);
  }
  void endCurrent() {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lk(currentMu);
      conn = current;
    }
    if (conn) conn->ftp->End(tovel::Error{"the program ends"});
  }

  // The end of the program, on the main thread, from the first signal
  // (SIGINT, SIGTERM, SIGHUP) or the end of the mount (an outside unmount, a
  // failed mount), while the connection loop keeps serving and dialing. In
  // this order:
  //  1. The mount ends (asked to unmount on a signal; over already after an
  //     outside unmount), waited for boundedly: no new writes come in. From
  //     here the last release of a file keeps what it could not push.
  //  2. The final push: every written block of every file (open, or released
  //     with pushes under way or blocks kept) goes through the link, which
  //     stays open. While the server does not answer or the connection is
  //     down, the loop keeps dialing and signing in again, and the push waits
  //     for it: it gives up once nothing was stored for the reconnect wait.
  //  3. The link is closed, the connection loop is told to end (the caller
  //     waits for it) and the current connection is ended, so that a push
  //     still under way fails at once.
  //  4. What never reached the server is logged, one line per file (inode,
  //     path when known, block count), and makes the status 1.
  // A second signal during steps 1 and 2 ends the wait at once: the pushes
  // still under way are cut short at step 3 and reported at step 4. Later
  // signals are taken and ignored.
  // Returns the exit status: 0 only when the mount did not fail and every
  // written block reached the server.
  int finish() {
    bool hurry = false;
    auto takeSignals = [&] {
      while (auto sig = sigchan->TryTake()) {
        if (*sig != kMountEnded && !hurry) {
          hurry = true;
          VLOG("a second signal: not waiting for the server any longer");
        }
      }
      return hurry;
    };
    volume->Stop(kSettleTime, [&] { takeSignals(); });
    volume->PushPending(requestGiveUp, takeSignals);
    volume->Link().Close();
    loopStop->TryPost(SIGTERM);
    endCurrent();
    volume->DrainBlockCache();  // a clean end keeps everything that was read
    const size_t lost = volume->TakeUnpushed();
    if (lost > 0) VLOG("{} written blocks did not reach the server", lost);
    return volume->MountFailed() || lost > 0 ? 1 : 0;
  }

  // Serves one connection at a time until finish() posts into loopStop;
  // runs on a thread of its own.
  void connectionLoop() {
    const std::string serverName = vorn::VORNSrvName();
    for (;;) {
      if (loopStop->TryTake()) return;
      dialing->store(true);
      auto stream = tovelcli::Connect(vorn::VORNSrvAddr(vorn::VORNSrvHost()), serverName, requestGiveUp);
      dialing->store(false);
      if (!stream) {
        VLOG("{}", stream.error().msg);
        if (loopStop->TakeFor(1s)) return;
        continue;
      }
      auto conn = std::make_shared<Connection>();
      tovelcli::Timing timing;
      timing.requestGiveUp = requestGiveUp;
      conn->ftp = FtpClient::Init(std::move(*stream), timing);
      if (!conn->ftp) VFATAL("cannot start the remote client");
      setCurrent(conn);
      std::thread task = startSignin(conn);

      auto res = conn->ftp->HandleRequests(*loopStop);
      if (res.err && !conn->signinRefused && !failedForGood) VLOG("{}", res.err->msg);
      conn->abandon();
      setCurrent(nullptr);

      if (!res.goon) {  // finish() is done with the link
        settle(conn, task);
        return;
      }
      volume->Lost();
      board->Lost();
      settle(conn, task);
      if (failedForGood) {
        // Nothing to dial for: every call fails until the user stops the
        // volume, and finish() ends this loop.
        while (!loopStop->TakeFor(1h)) {
        }
        return;
      }
      if (conn->signinRefused) {
        std::chrono::milliseconds wait;
        {
          std::lock_guard lk(refusalMu);
          signinBackoff = signinBackoff == 0ms ? kFirstSigninBackoff : std::min(signinBackoff * 2, kLastSigninBackoff);
          wait = signinBackoff;
        }
        if (loopStop->TakeFor(wait)) return;
      }
    }
  }

  // The connection loop's own queue: finish() posts into it once the final
  // push is over (MainFlow makes it). And the connection it serves now.
  std::unique_ptr<SignalQueue> loopStop{};
  std::mutex currentMu{};
  std::shared_ptr<Connection> current{};  // under currentMu
};

}  // namespace

int MainFlow(const Paths& paths, const Settings& settings, const std::vector<std::string>& args) {
  tovel::log::SwitchToSourceFormat();
  UnmountOnFatal(paths.mountpoint);

  // Without FUSE nothing can be mounted: say so before an enrolment code is
  // spent or a password asked for.
  if (std::string why; !filesys::FuseAvailable(&why)) VFATAL("fuse cannot be found: {}", why);

  auto sigchan = std::make_shared<SignalQueue>();
  Flow flow{paths,
            sigchan,
            nullptr,
            settings.reconnectWait,
            settings.attrTtl,
            std::make_shared<std::atomic<bool>>(false),
            std::make_shared<status::ConnectionBoard>(vorn::VORNSrvAddr(vorn::VORNSrvHost())),
            std::make_shared<tovelcli::CacheStats>(),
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
    if (!checkPassword(*flow.keyFile.priv, flow.passHash)) return 1;
    upgradeKeyFile(*flow.keyFile.priv, paths.keyPath);
    flow.passHash.fill(0);  // the unlocked handle opens the keys from here on
  }

  // The watcher only posts into sigchan: the main thread below takes the
  // signals and runs the end, while the connection loop runs on a thread of
  // its own.
  StartSignalWatcher(flow.sigchan, {});
  flow.loopStop = std::make_unique<SignalQueue>();
  std::vector<std::string> argv{args.at(0), paths.mountpoint, "-f"};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  flow.volume = Volume::Make(paths.mountpoint, std::move(argv), settings.reconnectWait, settings.attrTtl,
                             settings.files, sigchan, paths.cachePath, flow.cacheStats);
  // For vornctl status, for the whole run: its socket goes when the flow ends.
  auto statusServer = ServeStatus(vorn::StatusSocketPath(vorn::InitConfig().HomeDir), flow.volume, flow.board,
                                  paths.cachePath, flow.cacheStats);

  struct LoopEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto loopEnd = std::make_shared<LoopEnd>();
  std::thread loop([&flow, loopEnd] {
    flow.connectionLoop();
    std::lock_guard lk(loopEnd->mu);
    loopEnd->done = true;
    loopEnd->cv.notify_all();
  });

  while (!sigchan->TakeFor(std::chrono::hours(1))) {
  }
  const int exitStatus = flow.finish();

  // A loop stuck in a dial (which has no time-out of its own) is not waited
  // for: the process ends here, before the loop could touch the flow again.
  bool loopDone = false;
  {
    std::unique_lock lk(loopEnd->mu);
    loopDone = loopEnd->cv.wait_for(lk, kSettleTime, [&] { return loopEnd->done || flow.dialing->load(); }) &&
               loopEnd->done;
  }
  statusServer.reset();
  if (!loopDone) {
    std::fflush(nullptr);
    _exit(exitStatus);
  }
  loop.join();
  return exitStatus;
}

}  // namespace vorncli
