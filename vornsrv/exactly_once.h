// The exactly-once rule for data-changing requests that carry a client
// session ("exactly-once" extension), after NFSv4.1 sessions: the request
// names its session, the slot it holds and its sequence number there, and the
// store keeps each slot's latest outcome (ReplyStore). A request whose
// sequence number is the slot's recorded one is a resend of a call already
// applied (its answer was lost with its connection): it gets the recorded
// answer and changes nothing. A higher one is a new call: it is applied and
// its outcome recorded with it. A lower one is a late copy of a call the
// client has given up on: refused (refusal::kStaleSeq).
#pragma once

#include <functional>
#include <optional>

#include "tovellib/proto/packet.pb.h"
#include "vornsrv/store.h"

namespace vornsrv {

// The ticket a packet carries: none without a session; refusal::kBadRequest for
// a session, slot or sequence number out of bounds. The key refers to the
// packet's bytes.
Out<std::optional<ReplyKey>> TicketOf(const proto::Packet& packet);

// Serves one change under the rule: apply() makes the change (with the store
// expecting the outcome, so that a success commits its record with it) and
// answers its code; replay(reply) fills the answer from a recorded outcome
// and answers its code.
//
// A change that failed changed nothing: its file-system answer (-1..-9) is
// recorded on its own, so that a resend gets it even after the tree has
// changed meanwhile; a refusal is not (the same call may succeed later, as
// before). A change that failed because a copy of the same call was applied
// meanwhile, on another connection or frontend, is answered as that copy was.
Code ServeOnce(Store& store, uint64_t account, const ReplyKey& key, Time now, const std::function<Code()>& apply,
               const std::function<Code(const Reply&)>& replay);

}  // namespace vornsrv
