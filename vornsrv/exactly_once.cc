#include "vornsrv/exactly_once.h"

#include "tovellib/log.h"

namespace vornsrv {

Out<std::optional<ReplyKey>> TicketOf(const proto::Packet& packet) {
  if (packet.session().empty()) return std::optional<ReplyKey>{};
  if (packet.session().size() > kMaxSessionId || packet.slot() >= kReplySlots || packet.seq() >= kMaxReplySeq)
    return Err(refusal::kBadRequest);
  return std::optional<ReplyKey>(ReplyKey{packet.session(), packet.slot(), packet.seq()});
}

namespace {

// A resend is rare (its first answer was lost with a connection): worth a line.
Code Replayed(uint64_t account, const ReplyKey& key, const Reply& r,
              const std::function<Code(const Reply&)>& replay) {
  VLOG("account {}: a change sent again (slot {}, number {}) is answered as the first time", account, key.slot,
       key.seq);
  return replay(r);
}

// What the slot's record says of the call: answered (its reply), superseded
// (refusal::kStaleSeq), or nothing yet.
std::optional<Code> Recorded(Store& store, uint64_t account, const ReplyKey& key,
                             const std::function<Code(const Reply&)>& replay) {
  auto seen = store.FindReply(account, key.session, key.slot);
  if (!seen) return seen.error();
  if (!*seen || (*seen)->seq < key.seq) return std::nullopt;
  if ((*seen)->seq > key.seq) return refusal::kStaleSeq;
  return Replayed(account, key, **seen, replay);
}

}  // namespace

Code ServeOnce(Store& store, uint64_t account, const ReplyKey& key, Time now, const std::function<Code()>& apply,
               const std::function<Code(const Reply&)>& replay) {
  if (auto known = Recorded(store, account, key, replay)) return *known;
  Code code;
  {
    ExpectedReply expect(store, account, key, now);
    code = apply();
  }
  if (code == kOk) return kOk;
  if (!IsRefusal(code)) {
    auto kept = store.RecordReply(account, key, code, now);
    if (kept || kept.error() != refusal::kStaleSeq) return code;
  }
  // The slot may have moved on meanwhile: a copy of this call applied on
  // another connection is why this one failed.
  auto again = store.FindReply(account, key.session, key.slot);
  if (again && *again && (*again)->seq == key.seq) return Replayed(account, key, **again, replay);
  if (again && *again && (*again)->seq > key.seq) return refusal::kStaleSeq;
  return code;
}

}  // namespace vornsrv
