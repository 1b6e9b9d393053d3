// The client side of the exactly-once soak (bench/fs/soak.py runs it): many
// protocol sessions against running vornsrv frontends, each making files,
// writing them and renaming them, while the orchestrator kills frontends and
// restarts the database under them. Every change carries its session, slot
// and sequence number; a change whose answer was lost (the connection ended)
// or refused as unavailable is sent again, with the same ticket, until it is
// answered. At the end every session lists and reads back what it was told
// was done: each acknowledged change must be there exactly once.
//
//   soak_once --port P --ca FILE --codes FILE [--sessions-per-account N]
//             [--seconds S] [--report FILE]
//
// --codes holds one enrolment code per line, one account each; every account
// enrols one key and signs in N sessions (default 10) with it. The report is
// one line of "key=value" figures; the exit status is 1 when anything was
// missing, doubled, damaged or answered wrongly.
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tovellib/codec.h"
#include "tovellib/crypt/crypt.h"
#include "tovellib/proto/packet.pb.h"
#include "tovellib/refusal.h"
#include "tovellib/time_convert.h"
#include "tovellib/tls.h"

namespace {

namespace crypt = tovel::crypt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFileMode = 0x81a4;
constexpr uint32_t kDirMode = 0x41ed;
constexpr size_t kBlockBytes = 4112;  // fits an account of either format
// How long one change may take to be answered, outages included, before the
// session counts it as lost and stops.
constexpr auto kChangeGiveUp = 300s;

struct Options {
  uint16_t port = 0;
  std::string ca;
  std::vector<std::string> codes;
  int sessionsPerAccount = 10;
  int seconds = 600;
  std::string report;
};

// Figures added up over every session.
struct Figures {
  std::atomic<uint64_t> made{0}, written{0}, renamed{0};
  std::atomic<uint64_t> resends{0}, lostAnswers{0}, unavailable{0}, signins{0}, dialFailures{0};
  std::atomic<uint64_t> wrongAnswers{0}, gaveUp{0};
  std::atomic<uint64_t> checked{0}, missing{0}, extra{0}, damaged{0};
  std::atomic<int64_t> longestOutageMs{0};
  std::mutex mu;
  std::vector<std::string> firstProblems;  // up to 20, for the log

  void Problem(std::string what) {
    std::lock_guard lock(mu);
    if (firstProblems.size() < 20) firstProblems.push_back(std::move(what));
  }
  void Outage(Clock::duration d) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    int64_t seen = longestOutageMs.load();
    while (ms > seen && !longestOutageMs.compare_exchange_weak(seen, ms)) {
    }
  }
};

// Sign-in times must differ (the server refuses a replayed Signin.Data):
// every sign-in of the run takes the next nanosecond.
std::atomic<int32_t> signinNanos{0};

google::protobuf::Timestamp NowStamp() {
  google::protobuf::Timestamp t;
  t.set_seconds(tovel::WallClockNow().sec);
  t.set_nanos(signinNanos.fetch_add(1) % 1'000'000'000);
  return t;
}

// One TLS connection; a call answers nothing when the connection ended
// before its answer came.
class Conn {
 public:
  static std::unique_ptr<Conn> Dial(uint16_t port) {
    auto s = tovel::TlsDial("127.0.0.1:" + std::to_string(port), "");
    if (!s) return nullptr;
    auto c = std::unique_ptr<Conn>(new Conn());
    c->stream_ = std::move(*s);
    c->reader_ = std::make_unique<tovel::FrameReader>(*c->stream_, 16 << 20);
    return c;
  }

  template <class Res>
  std::optional<int32_t> Call(const google::protobuf::Message& req, Res& res, const proto::Packet* ticket = nullptr) {
    proto::Packet p;
    if (ticket) p = *ticket;
    p.set_id(++id_);
    p.set_funchash(tovel::GetFuncHashVal(req));
    p.set_data(req.SerializeAsString());
    if (!tovel::SendPack(*stream_, p)) return std::nullopt;
    auto f = reader_->Next();
    if (!f || !*f || !p.ParseFromArray((*f)->data(), static_cast<int>((*f)->size()))) return std::nullopt;
    if (p.id() != id_ || !res.ParseFromString(p.data())) return std::nullopt;
    return res.h().code();
  }

 private:
  Conn() = default;
  std::unique_ptr<tovel::TlsStream> stream_;
  std::unique_ptr<tovel::FrameReader> reader_;
  uint64_t id_ = 0;
};

struct Account {
  crypt::PKey key;
  uint64_t keyId = 0;
};

std::optional<Account> Enrol(uint16_t port, const std::string& code) {
  Account a;
  auto key = crypt::NewSigningKey();
  if (!key) return std::nullopt;
  a.key = std::move(*key);
  auto pub = crypt::MarshalPKIXPublicKey(a.key.get());
  auto raw = crypt::HexDecode(code);
  if (!pub || !raw) return std::nullopt;
  proto::Signup up;
  up.mutable_data()->set_publickey(std::string(pub->begin(), pub->end()));
  up.mutable_data()->set_code(std::string(raw->begin(), raw->end()));
  *up.mutable_data()->mutable_time() = NowStamp();
  auto sig = crypt::Sign(crypt::AsBytes(up.data().SerializeAsString()), a.key.get());
  if (!sig) return std::nullopt;
  up.set_sign(std::string(sig->begin(), sig->end()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (auto c = Conn::Dial(port)) {
      proto::SignupRes res;
      auto code = c->Call(up, res);
      if (code && *code == 0) {
        a.keyId = res.keyid();
        return a;
      }
      if (code && *code != tovel::refusal::kUnavailable) return std::nullopt;
    }
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

// The block written to file k of session s.
std::string BlockOf(int s, uint64_t k) {
  std::string b(kBlockBytes, '\0');
  uint64_t x = (static_cast<uint64_t>(s) << 32) ^ (k * 0x9e3779b97f4a7c15ULL) ^ 0x5bd1e995;
  for (char& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return b;
}

class Session {
 public:
  Session(int index, const Options& opts, const Account& account, Figures& figures)
      : index_(index), opts_(opts), account_(account), f_(figures) {
    std::array<uint8_t, 16> id{};
    if (!crypt::RandomBytes(id)) std::abort();  // no random source: nothing here can be trusted
    sessionId_.assign(id.begin(), id.end());
  }

  // Makes, writes and renames files until the deadline, then checks them.
  void Run(Clock::time_point until) {
    const std::string dir = fmt::format("/s{}", index_);
    proto::NewNode mk;
    mk.set_path(dir);
    mk.set_mode(kDirMode);
    proto::NewNodeRes mkRes;
    if (!change(mk, mkRes, "mkdir " + dir)) return;
    dirInode_ = mkRes.inode();

    for (uint64_t k = 0; Clock::now() < until; ++k) {
      proto::NewNode n;
      n.set_path(fmt::format("{}/f{}", dir, k));
      n.set_mode(kFileMode);
      proto::NewNodeRes nr;
      if (!change(n, nr, n.path())) return;
      f_.made.fetch_add(1);

      proto::Write w;
      w.set_inode(nr.inode());
      auto* b = w.add_blocks();
      b->set_offset(0);
      b->set_data(BlockOf(index_, k));
      proto::WriteRes wr;
      if (!change(w, wr, "write " + n.path())) return;
      f_.written.fetch_add(1);

      proto::Rename r;
      r.set_oldpath(n.path());
      r.set_newpath(fmt::format("{}/g{}", dir, k));
      proto::RenameRes rr;
      if (!change(r, rr, "rename " + n.path())) return;
      f_.renamed.fetch_add(1);
      done_[fmt::format("g{}", k)] = {nr.inode(), k};
    }
  }

  // Lists the session's directory and reads back every file: each finished
  // file under its new name, with its block, and nothing else.
  void Check() {
    if (dirInode_ == 0) return;
    std::map<std::string, uint64_t> listed;
    uint64_t cursor = 0;
    do {
      proto::Readdir rd;
      rd.set_inode(dirInode_);
      rd.set_cursor(cursor);
      rd.set_paged(true);
      proto::ReaddirRes res;
      if (!read(rd, res)) return;
      for (const auto& n : res.nodes()) listed[n.name()] = n.stat().inode();
      cursor = res.next();
    } while (cursor != 0);

    for (const auto& [name, file] : done_) {
      f_.checked.fetch_add(1);
      auto it = listed.find(name);
      if (it == listed.end()) {
        f_.missing.fetch_add(1);
        f_.Problem(fmt::format("s{}: {} is missing", index_, name));
        continue;
      }
      proto::Read rd;
      rd.set_inode(it->second);
      rd.set_offset(0);
      rd.set_count(1);
      proto::ReadRes res;
      const bool same = it->second == file.inode && read(rd, res) && res.blocks_size() == 1 &&
                        res.blocks(0).data() == BlockOf(index_, file.k);
      if (!same) {
        f_.damaged.fetch_add(1);
        f_.Problem(fmt::format("s{}: {} does not read back as written", index_, name));
      }
      listed.erase(it);
    }
    for (const auto& [name, inode] : listed) {
      f_.extra.fetch_add(1);
      f_.Problem(fmt::format("s{}: {} (inode {}) was never acknowledged", index_, name, inode));
    }
  }

 private:
  struct File {
    uint64_t inode = 0;
    uint64_t k = 0;
  };

  // A connection signed in; waits out outages until the deadline.
  bool connect(Clock::time_point deadline) {
    const auto lostAt = Clock::now();
    auto pause = 100ms;
    while (Clock::now() < deadline) {
      if (auto c = Conn::Dial(opts_.port)) {
        proto::Signin in;
        in.mutable_data()->set_keyid(account_.keyId);
        *in.mutable_data()->mutable_time() = NowStamp();
        auto sig = crypt::Sign(crypt::AsBytes(in.data().SerializeAsString()), account_.key.get());
        in.set_sign(sig ? std::string(sig->begin(), sig->end()) : std::string());
        proto::SigninRes res;
        if (auto code = c->Call(in, res); code && *code == 0) {
          bool exactlyOnce = false;
          for (const auto& e : res.extensions()) exactlyOnce = exactlyOnce || e == "exactly-once";
          if (!exactlyOnce) {
            f_.Problem("the server does not announce exactly-once");
            return false;
          }
          conn_ = std::move(c);
          f_.signins.fetch_add(1);
          if (everConnected_) f_.Outage(Clock::now() - lostAt);
          everConnected_ = true;
          return true;
        }
      } else {
        f_.dialFailures.fetch_add(1);
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
    return false;
  }

  // Sends a change until it is answered (the same ticket each time); true
  // when the answer is success.
  template <class Res>
  bool change(const google::protobuf::Message& req, Res& res, const std::string& what) {
    proto::Packet ticket;
    ticket.set_session(sessionId_);
    ticket.set_slot(0);
    ticket.set_seq(++seq_);
    const auto deadline = Clock::now() + kChangeGiveUp;
    bool sent = false;
    while (Clock::now() < deadline) {
      if (!conn_ && !connect(deadline)) break;
      if (sent) f_.resends.fetch_add(1);
      sent = true;
      auto code = conn_->Call(req, res, &ticket);
      if (!code) {
        f_.lostAnswers.fetch_add(1);
        conn_.reset();
        continue;
      }
      if (*code == tovel::refusal::kUnavailable) {
        f_.unavailable.fetch_add(1);
        std::this_thread::sleep_for(200ms);
        continue;
      }
      if (*code == 0) return true;
      f_.wrongAnswers.fetch_add(1);
      f_.Problem(fmt::format("s{}: {}: answered {}", index_, what, *code));
      return false;
    }
    f_.gaveUp.fetch_add(1);
    f_.Problem(fmt::format("s{}: {}: never answered", index_, what));
    return false;
  }

  // A read, tried again on a new connection while outages last.
  template <class Res>
  bool read(const google::protobuf::Message& req, Res& res) {
    const auto deadline = Clock::now() + kChangeGiveUp;
    while (Clock::now() < deadline) {
      if (!conn_ && !connect(deadline)) return false;
      auto code = conn_->Call(req, res);
      if (!code) {
        conn_.reset();
        continue;
      }
      if (*code == tovel::refusal::kUnavailable) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      return *code == 0;
    }
    return false;
  }

  const int index_;
  const Options& opts_;
  const Account& account_;
  Figures& f_;
  std::string sessionId_;
  uint64_t seq_ = 0;
  std::unique_ptr<Conn> conn_;
  bool everConnected_ = false;
  uint64_t dirInode_ = 0;
  std::map<std::string, File> done_;
};

// A positive decimal number no larger than max.
std::optional<int> Positive(std::string_view text, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > max) return std::nullopt;
  return v;
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    std::optional<int> n;
    if (flag == "--ca") o.ca = value;
    else if (flag == "--report") o.report = value;
    else if (flag == "--port" && (n = Positive(value, 65535))) o.port = static_cast<uint16_t>(*n);
    else if (flag == "--sessions-per-account" && (n = Positive(value, 1000))) o.sessionsPerAccount = *n;
    else if (flag == "--seconds" && (n = Positive(value, 86400))) o.seconds = *n;
    else if (flag == "--codes") {
      std::ifstream in(value);
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) o.codes.push_back(line);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.port == 0 || o.ca.empty() || o.codes.empty() || o.sessionsPerAccount < 1) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> opts = Parse(argc, argv);
  if (!opts) {
    std::fputs("usage: soak_once --port P --ca FILE --codes FILE [--sessions-per-account N] [--seconds S] "
               "[--report FILE]\n",
               stderr);
    return 2;
  }
  ::setenv("SSL_CERT_FILE", opts->ca.c_str(), 1);
  // A write to a connection the server closed (a killed frontend, one over
  // the sign-in limits) is an ended connection, not the end of the soak.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<Account> accounts;
  for (const auto& code : opts->codes) {
    auto a = Enrol(opts->port, code);
    if (!a) {
      fmt::print(stderr, "soak: enrolment failed\n");
      return 1;
    }
    accounts.push_back(std::move(*a));
  }

  Figures figures;
  std::vector<std::unique_ptr<Session>> sessions;
  for (size_t a = 0; a < accounts.size(); ++a)
    for (int s = 0; s < opts->sessionsPerAccount; ++s)
      sessions.push_back(
          std::make_unique<Session>(static_cast<int>(sessions.size()), *opts, accounts[a], figures));

  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(opts->seconds);
  std::vector<std::thread> threads;
  for (auto& s : sessions) threads.emplace_back([&s, until] {
      s->Run(until);
      s->Check();
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const std::string line = fmt::format(
      "sessions={} seconds={:.0f} made={} written={} renamed={} changes_per_s={:.1f} resends={} lost_answers={} "
      "unavailable={} signins={} dial_failures={} longest_outage_ms={} wrong_answers={} gave_up={} checked={} "
      "missing={} extra={} damaged={}",
      sessions.size(), seconds, figures.made.load(), figures.written.load(), figures.renamed.load(),
      static_cast<double>(figures.made + figures.written + figures.renamed) / seconds, figures.resends.load(),
      figures.lostAnswers.load(), figures.unavailable.load(), figures.signins.load(), figures.dialFailures.load(),
      figures.longestOutageMs.load(), figures.wrongAnswers.load(), figures.gaveUp.load(), figures.checked.load(),
      figures.missing.load(), figures.extra.load(), figures.damaged.load());
  for (const auto& p : figures.firstProblems) fmt::print(stderr, "soak: {}\n", p);
  fmt::print("{}\n", line);
  if (!opts->report.empty()) std::ofstream(opts->report) << line << "\n";
  const bool clean = figures.wrongAnswers == 0 && figures.gaveUp == 0 && figures.missing == 0 &&
                     figures.extra == 0 && figures.damaged == 0;
  return clean ? 0 : 1;
}
