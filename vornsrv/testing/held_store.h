// A Store that forwards to another one and can hold Write calls at a gate
// until the test lets them go, recording the order in which they arrived
// and took effect. Lets tests see what the server runs at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vornsrv/store.h"

namespace vornsrv::testing {

// Shared by every HeldStore of a server.
class WriteGate {
 public:
  void Hold();
  void Release();
  // Waits until n Write calls have reached the gate; false after the time-out.
  bool WaitEntered(size_t n, std::chrono::milliseconds timeout);
  size_t Entered();
  // The first block's data of each Write, in the order they reached the
  // gate and in the order they were stored.
  std::vector<std::string> EnteredOrder();
  std::vector<std::string> StoredOrder();

 private:
  friend class HeldStore;
  void Enter(const std::string& tag);
  void Stored(const std::string& tag);

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> entered_, stored_;
};

class HeldStore final : public Store {
 public:
  HeldStore(std::unique_ptr<Store> inner, std::shared_ptr<WriteGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  Out<uint64_t> AddAccount(std::string_view e, std::string_view n, uint64_t q, Format f, int64_t now) override {
    return inner_->AddAccount(e, n, q, f, now);
  }
  Out<uint64_t> FindAccount(std::string_view e) override { return inner_->FindAccount(e); }
  Out<void> AddCode(uint64_t a, const Digest& h, std::string_view l, int64_t x) override {
    return inner_->AddCode(a, h, l, x);
  }
  Out<Enrolment> Enrol(const Digest& h, std::string_view k, std::string_view c, int64_t now) override {
    return inner_->Enrol(h, k, c, now);
  }
  Out<KeyRecord> GetKey(uint64_t id) override { return inner_->GetKey(id); }
  Out<void> RememberSignin(const Digest& d, int64_t x, int64_t now) override {
    return inner_->RememberSignin(d, x, now);
  }
  Out<uint64_t> NewNode(uint64_t a, std::string_view p, uint32_t m, Time t) override {
    return inner_->NewNode(a, p, m, t);
  }
  Out<void> RemoveNode(uint64_t a, std::string_view p, bool d, Time t) override {
    return inner_->RemoveNode(a, p, d, t);
  }
  Out<uint64_t> OpenNode(uint64_t a, std::string_view p, bool d) override { return inner_->OpenNode(a, p, d); }
  Out<Attr> Readdir(uint64_t a, uint64_t i, ListOrder o, uint64_t after, const EntryVisitor& v) override {
    return inner_->Readdir(a, i, o, after, v);
  }
  Out<Attr> StatPath(uint64_t a, std::string_view p) override { return inner_->StatPath(a, p); }
  Out<Attr> StatInode(uint64_t a, uint64_t i) override { return inner_->StatInode(a, i); }
  Out<void> Rename(uint64_t a, std::string_view o, std::string_view n, Time t) override {
    return inner_->Rename(a, o, n, t);
  }
  Out<void> ChangeAttr(uint64_t a, std::string_view p, const AttrChange& c, Time t) override {
    return inner_->ChangeAttr(a, p, c, t);
  }
  Out<void> SetXattr(uint64_t a, std::string_view p, std::string_view n, std::string_view v, XattrMode m,
                     Time t) override {
    return inner_->SetXattr(a, p, n, v, m, t);
  }
  Out<std::string> GetXattr(uint64_t a, std::string_view p, std::string_view n) override {
    return inner_->GetXattr(a, p, n);
  }
  Out<void> RemoveXattr(uint64_t a, std::string_view p, std::string_view n, Time t) override {
    return inner_->RemoveXattr(a, p, n, t);
  }
  Out<std::vector<std::string>> ListXattr(uint64_t a, std::string_view p) override {
    return inner_->ListXattr(a, p);
  }
  Out<AccountUsage> Usage(uint64_t a) override { return inner_->Usage(a); }
  Out<Space> DiskSpace() override { return inner_->DiskSpace(); }
  Out<uint64_t> Write(uint64_t a, uint64_t i, std::span<const BlockIn> blocks, Time t) override;
  Out<void> ReadBlocks(uint64_t a, uint64_t i, uint64_t f, uint64_t c, std::string& u,
                       const BlockVisitor& v) override {
    return inner_->ReadBlocks(a, i, f, c, u, v);
  }
  Out<void> Truncate(uint64_t a, uint64_t i, uint64_t o, std::span<const BlockIn> b, uint64_t n, uint64_t s,
                     Time t) override {
    return inner_->Truncate(a, i, o, b, n, s, t);
  }
  Out<void> Sync(uint64_t a, uint64_t i) override { return inner_->Sync(a, i); }
  Out<std::optional<Reply>> FindReply(uint64_t a, std::string_view s, uint32_t slot) override {
    return inner_->FindReply(a, s, slot);
  }
  void ExpectReply(uint64_t a, const ReplyKey& k, Time t) override { inner_->ExpectReply(a, k, t); }
  void ForgetReply() override { inner_->ForgetReply(); }
  Out<void> RecordReply(uint64_t a, const ReplyKey& k, Code c, Time t) override {
    return inner_->RecordReply(a, k, c, t);
  }
  Out<void> EndReplySession(uint64_t a, std::string_view s) override { return inner_->EndReplySession(a, s); }
  Out<uint64_t> ExpireReplySessions(int64_t idleSince) override { return inner_->ExpireReplySessions(idleSince); }

 private:
  std::unique_ptr<Store> inner_;
  std::shared_ptr<WriteGate> gate_;
};

}  // namespace vornsrv::testing
