// The exactly-once ticket of one data-changing call ("exactly-once"
// extension): the client session, the slot the call holds and its sequence
// number. The layer that resends a call (vorncli's RemoteLink) picks it and
// keeps it for every attempt; each attempt runs on a view of the carrier
// that holds the ticket (WireOps::Ticketed), which puts it on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovelcli {

// The extension under which a server applies ticketed changes once.
inline constexpr char kExactlyOnce[] = "exactly-once";

struct Ticket {
  std::string_view session;
  uint32_t slot = 0;
  uint64_t seq = 0;
};

// Whether a request (by function hash) carries a ticket: the data-changing
// requests a server applies once.
bool TakesTicket(uint64_t funcHash);

// The Packet fields of a ticket (session = 4, slot = 5, seq = 6) as the
// generated serialiser writes them, to follow a Packet's first three fields.
std::string TicketFields(const Ticket& t);

}  // namespace tovelcli
