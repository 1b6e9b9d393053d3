// Test support: a server for one account of content format 2 that answers
// honestly unless a test hands it a lie. It holds the root (inode 1) and one
// file "/f" (inode 2) of two full blocks, sealed with FixedKey, and speaks
// the paged-listing extension. A lie changes the honest answer to the next
// requests of one type before it is sent; it may also answer again on its
// own (endless pages) by looking at the request.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "tovelcli/ftpclient.h"
#include "tovelcli/seal/format.h"
#include "tovelcli/testing/client_harness.h"
#include "tovellib/codec.h"

namespace tovelcli::testing {

class HostilePeer {
 public:
  // The answer about to be sent, and the request it answers (its bytes).
  using Lie = std::function<void(google::protobuf::Message& answer, const std::string& request)>;
  static constexpr uint64_t kRoot = 1, kFile = 2;
  static constexpr uint32_t kDirMode = 040755, kFileMode = 0100644;

  explicit HostilePeer(const tovel::crypt::Key& key) : format_(seal::MakeFormat(seal::Format::V2, key).value()) {
    for (uint64_t i = 0; i < 2; ++i) {
      plain_[i] = std::string(4096, static_cast<char>('a' + i));
      EXPECT_TRUE(format_->SealBlock(kFile, i, plain_[i], sealed_[i]));
    }
  }

  // The next `times` answers to requests of `type` ("Readdir", "CachedRead",
  // ...) go through lie first; times < 0: every one from now on.
  void LieAbout(const std::string& type, Lie lie, int times = 1) {
    std::lock_guard lock(mu_);
    lies_[tovel::FuncHashOfName(type)] = {std::move(lie), times};
  }
  void Honest() {
    std::lock_guard lock(mu_);
    lies_.clear();
  }
  // Requests of a type answered so far.
  int Count(const std::string& type) {
    std::lock_guard lock(mu_);
    return counts_[tovel::FuncHashOfName(type)];
  }
  const std::string& Plain(uint64_t index) const { return plain_.at(index); }
  std::string SealName(const std::string& name) const { return format_->SealName(name).value(); }

  void Serve(PeerConn& c) {
    while (auto p = c.Recv()) {
      std::unique_ptr<google::protobuf::Message> answer = honest(*p);
      {
        std::lock_guard lock(mu_);
        ++counts_[p->funchash()];
        auto it = lies_.find(p->funchash());
        if (it != lies_.end() && it->second.times != 0) {
          it->second.lie(*answer, p->data());
          if (it->second.times > 0) --it->second.times;
        }
      }
      c.Reply(p->id(), *answer);
    }
  }

 private:
  struct Pending {
    HostilePeer::Lie lie;
    int times;
  };

  proto::Stat statOf(uint64_t inode) const {
    proto::Stat st;
    st.set_inode(inode);
    st.set_mode(inode == kRoot ? kDirMode : kFileMode);
    st.set_size(inode == kRoot ? 0 : 2 * 4096);
    st.set_numblks(inode == kRoot ? 0 : 2);
    st.set_blocksize(4096);
    return st;
  }
  // The inode a sealed path names, or 0.
  uint64_t lookUp(const std::string& sealedPath) const {
    if (sealedPath == "/") return kRoot;
    if (sealedPath == "/" + SealName("f")) return kFile;
    return 0;
  }

  std::unique_ptr<google::protobuf::Message> honest(const proto::Packet& p) const {
    const uint64_t type = p.funchash();
    auto is = [&](const char* name) { return type == tovel::FuncHashOfName(name); };
    if (is("Signin")) {
      auto res = std::make_unique<proto::SigninRes>();
      res->set_nickname("nick");
      res->set_label("label");
      res->add_extensions(kReaddirPages);
      res->set_format(2);
      return res;
    }
    if (is("GetStat")) {
      proto::GetStat req;
      req.ParseFromString(p.data());
      auto res = std::make_unique<proto::GetStatRes>();
      uint64_t inode = req.inode() != 0 ? req.inode() : lookUp(req.path());
      if (inode == kRoot || inode == kFile) *res->mutable_stat() = statOf(inode);
      else res->mutable_h()->set_code(-2);
      return res;
    }
    if (is("OpenNode")) {
      proto::OpenNode req;
      req.ParseFromString(p.data());
      auto res = std::make_unique<proto::OpenNodeRes>();
      uint64_t inode = lookUp(req.path());
      if (inode == 0) res->mutable_h()->set_code(-2);
      else if ((inode == kRoot) != req.dir()) res->mutable_h()->set_code(inode == kRoot ? -6 : -5);
      else res->set_inode(inode);
      return res;
    }
    if (is("Readdir")) {
      auto res = std::make_unique<proto::ReaddirRes>();
      *res->mutable_stat() = statOf(kRoot);
      auto* node = res->add_nodes();
      node->set_name(SealName("f"));
      *node->mutable_stat() = statOf(kFile);
      return res;
    }
    if (is("CachedRead")) {
      proto::CachedRead req;
      req.ParseFromString(p.data());
      auto res = std::make_unique<proto::CachedReadRes>();
      res->set_fuuid("F");
      for (uint64_t i = req.offset(); i < 2 && i < req.offset() + req.count(); ++i) {
        auto* b = res->add_offsets();
        b->set_offset(i);
        b->set_data(sealed_.at(i));
        auto d = tovel::crypt::Sha256(tovel::crypt::AsBytes(sealed_.at(i)));
        b->set_hash(std::string(d.begin(), d.end()));
      }
      return res;
    }
    if (is("Read")) {
      proto::Read req;
      req.ParseFromString(p.data());
      auto res = std::make_unique<proto::ReadRes>();
      for (uint64_t i = req.offset(); i < 2 && i < req.offset() + req.count(); ++i) {
        auto* b = res->add_blocks();
        b->set_offset(i);
        b->set_data(sealed_.at(i));
      }
      return res;
    }
    if (is("Ping")) return std::make_unique<proto::Pong>();
    if (is("Chmod")) return std::make_unique<proto::ChmodRes>();
    // Release and whatever else: "done" (every answer starts with its header).
    return std::make_unique<proto::Pong>();
  }

  std::unique_ptr<seal::ContentFormat> format_;
  std::map<uint64_t, std::string> plain_, sealed_;
  std::mutex mu_;
  std::map<uint64_t, Pending> lies_;
  std::map<uint64_t, int> counts_;
};

}  // namespace tovelcli::testing
