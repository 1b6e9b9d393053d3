/*
 * Finds a request's data effect by its function hash, in a map that the first call builds from
 * kRequestKinds and later calls only read.
 */
#include "tovellib/request_kinds.h"

#include <unordered_map>

#include "tovellib/codec.h"

namespace tovel {

DataEffect DataEffectOf(uint64_t funcHash) {
  static const std::unordered_map<uint64_t, DataEffect> byHash = [] {
    std::unordered_map<uint64_t, DataEffect> m;
    for (const auto& k : kRequestKinds) m.emplace(FuncHashOfName(k.name), k.effect);
    return m;
  }();
  auto it = byHash.find(funcHash);
  return it == byHash.end() ? DataEffect::kNone : it->second;
}

}  // namespace tovel
