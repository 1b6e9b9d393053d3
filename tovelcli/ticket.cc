#include "tovelcli/ticket.h"

#include "tovellib/request_kinds.h"

namespace tovelcli {
namespace {

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

bool TakesTicket(uint64_t funcHash) { return tovel::TakesTicket(funcHash); }

// Fields holding zero or nothing are left out, as the generated serialiser
// does.
std::string TicketFields(const Ticket& t) {
  std::string out;
  if (!t.session.empty()) {
    out.push_back(static_cast<char>(4 << 3 | 2));
    PutVarint(out, t.session.size());
    out.append(t.session);
  }
  if (t.slot != 0) {
    out.push_back(static_cast<char>(5 << 3));
    PutVarint(out, t.slot);
  }
  if (t.seq != 0) {
    out.push_back(static_cast<char>(6 << 3));
    PutVarint(out, t.seq);
  }
  return out;
}

}  // namespace tovelcli
