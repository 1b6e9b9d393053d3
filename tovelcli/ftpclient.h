// FtpClient: the remote client of one connection. Many callers hand requests
// to Exec, which numbers and writes them in turn; the receiver matches the
// responses by identifier and answers the callers; one loop (HandleRequests)
// logs late requests, gives them up at the give-up limit, pings the server
// and ends the connection. Every caller is answered exactly once: by the
// server, with "request timeout" at the give-up limit, or with "request
// discard" when the connection ends (also when it ended before the request
// could be registered).
//
// A silence (no frame since a request went past its time-out) is bounded as
// a whole: every request waits at most until the give-up limit counted from
// the first unanswered write, and once that has passed new requests are
// answered "request timeout" at once, without being sent, while a ping every
// second probes the server; any frame from the server ends the silence.
#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovelcli/in_frames.h"
#include "tovelcli/out_frame.h"
#include "tovelcli/remote.h"
#include "tovelcli/signal_queue.h"
#include "tovellib/crypt/crypt.h"
#include "tovellib/error.h"
#include "tovellib/proto/packet.pb.h"
#include "tovellib/stream.h"

namespace tovelcli {

inline constexpr char kRequestTimeout[] = "request timeout";
inline constexpr char kRequestDiscard[] = "request discard";

// The multiplexer's intervals. The product uses the defaults except for the
// give-up limit, which is a setting; tests shorten them all.
struct Timing {
  // Counted from the write's return: a request still unanswered then is
  // logged as "request[N] timeout" (and the first such one as "server not
  // answering"), but its caller keeps waiting while the connection lives.
  std::chrono::milliseconds requestTimeout{5000};
  std::chrono::milliseconds scanInterval{50};      // time-out scan of the pending table
  std::chrono::milliseconds pingInterval{25000};   // first ping one interval after the loop starts
  // Counted from the write's return as well: only then does a call fail with
  // "request timeout" (never earlier than requestTimeout). A request is never
  // sent twice on one connection, so a server pause costs time, not errors.
  std::chrono::milliseconds requestGiveUp{30000};
};

inline constexpr std::chrono::milliseconds kDefaultRequestGiveUp = Timing{}.requestGiveUp;

// The extension under which a server lists a directory in pages.
inline constexpr char kReaddirPages[] = "readdir-pages";
// The extension under which a server counts each node's extended attributes
// in Stat.xattrs; without it the count is 0, which tells nothing.
inline constexpr char kXattrCounts[] = "xattr-counts";
inline constexpr char kReaddirCursorStuck[] = "readdir: the listing's cursor does not advance";

// What a server said at sign-in: who signed in, the account's content
// format (SigninRes.format: 0 from a server that sends none; seal::FormatOf
// tells what it means), its key check (empty from a server that keeps none)
// and the extensions it speaks.
struct SigninAnswer {
  std::string nickname;
  std::string label;
  uint32_t format = 0;
  std::string keyCheck;
  bool readdirPages = false;  // kReaddirPages: listings in pages
  bool xattrCounts = false;   // kXattrCounts: Stat.xattrs says how many a node has
  bool exactlyOnce = false;   // "exactly-once" (ticket.h): changes carry their call's ticket
  bool orderedPushes = false; // "ordered-pushes" (write_order.h): a Write may follow an unanswered one
};

// FtpClient carries requests and nothing else: Exec sends a request and
// decodes its answer. It knows no cipher, no cache and no typed operation;
// the carrier (carrier.h) offers those over it, made per signed-in
// connection with the SigninAnswer. Below it: the TLS stream of one
// connection. Lives as long as the connection.
class FtpClient {
  struct Call;

 public:
  static std::unique_ptr<FtpClient> Init(std::unique_ptr<tovel::ByteStream> conn, Timing timing = {});
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  struct LoopResult {
    bool goon;
    std::optional<tovel::Error> err;
  };
  // Runs the multiplexer loop on the calling thread until the connection ends
  // or a signal arrives. Called once per client.
  LoopResult HandleRequests(SignalQueue& sigchan);

  // Changes Timing::requestGiveUp for requests written from now on.
  void SetRequestGiveUp(std::chrono::milliseconds limit);
  // Ends the connection from outside: the loop returns (true, why), so the
  // connection loop dials again. For a connection that must not be used,
  // such as one whose sign-in went unanswered.
  void End(tovel::Error why) { fail(why); }
  // The one way to talk to the server: sends req (the encoder refuses text
  // that is not valid UTF-8, which ends the connection), waits for the
  // answer and decodes it into res (cleared first). tail: Packet fields to
  // send after the request (an exactly-once ticket, ticket.h).
  Result<void> Exec(const google::protobuf::Message& req, google::protobuf::Message& res,
                    std::string_view tail = {});
  // Exec for a request whose repeated FileBlock field `blocksField` (its
  // last) is given as `blocks` (OutFrame::OfWithBlocks): the blocks' bytes
  // go into the frame straight from the caller's records.
  Result<void> ExecWithBlocks(const google::protobuf::Message& req, uint32_t blocksField,
                              std::span<const FileBlock> blocks, google::protobuf::Message& res,
                              std::string_view tail = {});
  // ExecWithBlocks in two halves, for a caller that must know its request is
  // written (and so ordered before every later one) before it waits:
  // SendWithBlocks writes the request, Await takes its answer.
  class Sent {
   public:
    Sent(Sent&&) noexcept = default;
    Sent& operator=(Sent&&) noexcept = default;

   private:
    friend class FtpClient;
    explicit Sent(std::shared_ptr<Call> call) : call_(std::move(call)) {}
    std::shared_ptr<Call> call_;
  };
  Result<Sent> SendWithBlocks(const google::protobuf::Message& req, uint32_t blocksField,
                              std::span<const FileBlock> blocks, std::string_view tail = {});
  Result<void> Await(Sent sent, google::protobuf::Message& res);
  // Sends req like Exec but waits for nothing: the request is written (and so
  // ordered before every request sent after Post returns) and its answer is
  // dropped when it arrives. It stays in the pending table until then, so
  // the time-out and give-up logic treat it as any other request. Fails
  // when it could not be sent: "request discard" after the end, "request
  // timeout" past a silence's limit, or the error of a broken write (which
  // ends the connection, as for Exec). With waitToSend unset, a request
  // that would wait for another caller's write is not sent ("request busy").
  Result<void> Post(const google::protobuf::Message& req, std::string_view tail = {}, bool waitToSend = true);

  struct SignupResult {
    uint64_t keyId;
    uint64_t accId;
    std::string email;
  };
  Result<SignupResult> Signup(const proto::Signup_Data& data, const std::string& sign);
  // What the server said (SigninAnswer).
  Result<SigninAnswer> Signin(const proto::Signin_Data& data, const std::string& sign);

 private:
  // What the loop answers one caller with: the response bytes (a range of
  // the received frame, handed over without a copy) or an error.
  struct Reply {
    InFrame frame;
    size_t offset = 0;
    size_t size = 0;
    std::optional<tovel::Error> err;
  };
  static Reply Failure(tovel::Error err);
  // One call of Exec, shared by the caller and the loop.
  struct Call {
    std::optional<OutFrame> frame;           // the request framed, until written
    uint64_t funcHash = 0;
    std::optional<tovel::Error> encodeErr;   // the encoder refused the request
    // Both under the client's mu_; unset (max) until the write returned.
    std::chrono::steady_clock::time_point deadline;  // logged as late from here on
    std::chrono::steady_clock::time_point giveUp;    // answered "request timeout" from here on
    std::chrono::steady_clock::time_point sent;      // when the write returned
    bool late = false;                               // "request[N] timeout" was logged
    bool probe = false;                              // a ping: sent even past a silence's limit
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Reply> reply;              // set exactly once
    void Answer(Reply r);
    Reply Wait();
  };
  // What the receiver hands to the loop: an error, or the end.
  struct Received {
    std::optional<tovel::Error> err;
    bool closed = false;
  };

  FtpClient(std::unique_ptr<tovel::ByteStream> conn, Timing timing);

  // Encodes and writes req on the caller's thread; the Call is answered later
  // (or already, when it could not be sent but the connection lives on).
  // tail: Packet fields to send after the request (ticket.h). With
  // waitToSend unset, a request that would wait for another caller's write
  // is not sent ("request busy").
  // blocks: the request's FileBlock field `blocksField`, as for ExecWithBlocks.
  Result<std::shared_ptr<Call>> start(const google::protobuf::Message& req, bool probe, std::string_view tail = {},
                                      bool waitToSend = true, uint32_t blocksField = 0,
                                      std::span<const FileBlock> blocks = {});
  Result<void> exec(const google::protobuf::Message& req, google::protobuf::Message& res, bool probe,
                    std::string_view tail = {}, uint32_t blocksField = 0, std::span<const FileBlock> blocks = {});
  Result<void> send(const std::shared_ptr<Call>& call);  // caller's thread, under sendMu_
  std::chrono::milliseconds giveUpLimit() const;
  // Under mu_: a silence has lasted the whole give-up limit.
  bool silenceOver(std::chrono::steady_clock::time_point now) const;
  void fail(const tovel::Error& err);                    // a request broke the connection
  void recv();                                           // body of the receiver thread
  void ping();                                           // body of a ping task
  void destroy();                                        // loop thread, at the loop's end
  LoopResult loop(SignalQueue& sigchan);                 // the loop proper; HandleRequests cleans up
  void startPing();
  void reapPings(bool all);
  void scanTimeouts();
  uint64_t nextId() { return ++id_; }
  void wake();

  std::unique_ptr<tovel::ByteStream> conn_;
  Timing timing_;
  std::atomic<std::chrono::milliseconds::rep> giveUpMs_;
  // Identifiers and writes: one caller at a time, so that identifiers go out
  // in increasing order.
  std::mutex sendMu_;
  uint64_t id_ = 0;

  // Loop thread only.
  struct PingTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<PingTask> pingTasks_;

  // Shared between callers, the receiver and the loop. Lock order: sendMu_,
  // then mu_; a Call's own mu is never taken under mu_ (answers are
  // given after mu_ is released).
  std::mutex mu_;
  std::condition_variable recvRoom_;          // the receiver waits for the loop to take its item
  std::unordered_map<uint64_t, std::shared_ptr<Call>> requestMap_;  // written, not yet answered
  std::optional<tovel::Error> failure_;       // a request that broke the connection (ends the loop)
  std::optional<Received> received_;          // the receiver's end or error, not yet taken
  bool ended_ = false;                        // the loop has ended: no more hand-overs or registrations
  bool silent_ = false;                       // a request went unanswered past its time-out
  std::chrono::steady_clock::time_point silentSince_;  // the first unanswered write of the silence
  bool loopStarted_ = false;
  int wakeFd_;                                // eventfd that wakes the loop
};

// Dials "host:port" with TLS (serverName for SNI and verification; empty:
// the host of addr) and returns the connected stream. A write that cannot
// finish within writeTimeout (the give-up limit) fails and closes the stream,
// so a server that stopped reading never holds the client's writers.
Result<std::unique_ptr<tovel::ByteStream>> Connect(std::string_view addr, std::string_view serverName,
                                                   std::chrono::milliseconds writeTimeout = kDefaultRequestGiveUp);

}  // namespace tovelcli
