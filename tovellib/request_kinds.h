// Every request of the protocol by name, with what it does to the account's
// stored data as both programs must agree on it: a server applies the
// data-changing ones of a connection in arrival order, and applies those
// that carry an exactly-once ticket once however often a client resends
// them; a client puts a ticket on exactly those.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovel {

enum class DataEffect : uint8_t {
  kNone,  // reads the data, or only the connection's own state
  // Makes earlier changes durable (Flush): ordered, but a second copy
  // changes nothing, so it needs no ticket.
  kChanges,
  // Changes stored data; carries a ticket when the server applies tickets.
  kChangesOnce,
};

struct RequestKind {
  std::string_view name;  // the request's message name, whose hash is its funcHash
  DataEffect effect = DataEffect::kNone;
};

inline constexpr RequestKind kRequestKinds[] = {
    {"Ping"},
    {"Signup"},
    {"Signin"},
    {"EndSession"},
    {"GetStatfs"},
    {"NewNode", DataEffect::kChangesOnce},
    {"RemoveNode", DataEffect::kChangesOnce},
    {"OpenNode"},
    {"Readdir"},
    {"GetStat"},
    {"Rename", DataEffect::kChangesOnce},
    {"Truncate", DataEffect::kChangesOnce},
    {"Read"},
    {"CachedRead"},
    {"Write", DataEffect::kChangesOnce},
    {"Flush", DataEffect::kChanges},
    {"Release"},
    {"Setxattr", DataEffect::kChangesOnce},
    {"Getxattr"},
    {"Removexattr", DataEffect::kChangesOnce},
    {"Listxattr"},
    {"Chmod", DataEffect::kChangesOnce},
    {"Utimens", DataEffect::kChangesOnce},
    {"Chflags", DataEffect::kChangesOnce},
    {"Setcrtime", DataEffect::kChangesOnce},
    {"Setchgtime", DataEffect::kChangesOnce},
};

// The effect of the request with that function hash; kNone for a hash that
// names no request.
DataEffect DataEffectOf(uint64_t funcHash);

// Whether the request must take effect after the connection's earlier
// changes and before its later ones.
inline bool ChangesData(uint64_t funcHash) { return DataEffectOf(funcHash) != DataEffect::kNone; }
// Whether the request carries an exactly-once ticket.
inline bool TakesTicket(uint64_t funcHash) { return DataEffectOf(funcHash) == DataEffect::kChangesOnce; }

}  // namespace tovel
