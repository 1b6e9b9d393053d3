// Block data of the scale-out backend: named objects of a few MiB, each
// holding the blocks of one file one after another (never one object per
// block). The block index (object, position, length) lives in the metadata
// database, committed after the object write it refers to, so a write that
// fails or a frontend that dies between the two leaves only bytes nothing
// refers to. Bytes are only ever written past an object's committed size
// (or to a new object), so committed data is never overwritten in place.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vornsrv/store.h"

namespace vornsrv {

// An object stops taking appends at this size.
constexpr uint64_t kObjectMax = 4 << 20;

// One range of one object to read.
struct ObjectExtent {
  std::string_view object;
  uint64_t offset = 0;
  uint32_t length = 0;
};

// One thread's handle on the objects. Errors: refusal::kUnavailable when the
// engine cannot be reached or refuses, kEIO when an object is shorter than
// an extent asks.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // Writes the pieces one after another at offset of the object (made when
  // missing), as one atomic operation; answered once the engine has it
  // durably.
  virtual Out<void> Write(std::string_view object, uint64_t offset, std::span<const std::string_view> pieces) = 0;
  // Reads the extents into out, one after another (out is resized to their
  // total length).
  virtual Out<void> Read(std::span<const ObjectExtent> extents, std::string& out) = 0;
  // Removes the object; a missing one is not an error.
  virtual Out<void> Remove(std::string_view object) = 0;
};

// The object engine of a server process (one connection to the cluster),
// shared by its threads.
class ObjectBackend {
 public:
  virtual ~ObjectBackend() = default;
  // A handle for one thread.
  virtual std::unique_ptr<ObjectStore> Open() = 0;
};

}  // namespace vornsrv
