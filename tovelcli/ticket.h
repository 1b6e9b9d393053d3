// The exactly-once ticket of one data-changing call ("exactly-once"
// extension): the client session, the slot the call holds and its sequence
// number. The layer that resends a call (vorncli's RemoteLink) picks it and
// keeps it for every attempt; the carrier (carrier.h), directly below the
// link, puts it on the wire. The attempt runs from the one to the other
// synchronously on one thread, so the ticket travels as a scope of that
// thread rather than as an argument of every operation of WireOps.
#pragma once

#include <cstdint>
#include <optional>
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

// A data-changing call in progress on this thread, for the life of the
// object; scopes nest (the inner one counts). Each attempt of the call
// (Rearm) lends the ticket to one wire request: the first data-changing
// request the carrier sends for it. A second data-changing request in the
// same attempt (no operation sends one today) goes without a ticket, as to
// a server without the extension, rather than under a number the server has
// recorded for the first.
class TicketScope {
 public:
  explicit TicketScope(Ticket ticket);
  ~TicketScope();
  TicketScope(const TicketScope&) = delete;
  TicketScope& operator=(const TicketScope&) = delete;

  // A new attempt of the call (a resend on the next connection).
  void Rearm() { taken_ = false; }
  // For the carrier: the ticket of this thread's call, once per attempt;
  // none outside a scope.
  static std::optional<Ticket> Take();

 private:
  Ticket ticket_;
  bool taken_ = false;
  TicketScope* outer_;
};

// Whether a request (by function hash) carries a ticket: the data-changing
// requests a server applies once.
bool TakesTicket(uint64_t funcHash);

// The Packet fields of a ticket (session = 4, slot = 5, seq = 6) as the
// generated serialiser writes them, to follow a Packet's first three fields.
std::string TicketFields(const Ticket& t);

}  // namespace tovelcli
