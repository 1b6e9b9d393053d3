// Test support: an in-memory carrier of sealed operations. It keeps what the
// sealing layer hands it (paths, blocks, attributes, all as sealed) in plain
// maps that a test reads and tampers with. It models what the sealing layer
// meets: paths that name nothing or are taken, blocks as stored, extended
// attributes with their flags; not the tree's rules (a flat map of paths: no
// parent, type or emptiness checks, a rename moves one path), a node's
// attributes (GetStat answers the inode only), the blocks a truncation drops,
// or the refusals of a whole request (a removed inode, an empty block);
// vorncli/conformance lists each. One thread at a time.
#pragma once

#include <map>
#include <string>

#include "tovelcli/wire.h"

namespace tovelcli::seal::testing {

class MemoryWire final : public WireOps {
 public:
  std::map<std::string, uint64_t> paths{{"/", 1}};                       // sealed path -> inode
  std::map<uint64_t, std::map<uint64_t, std::string>> blocks;           // inode -> index -> stored bytes
  std::map<uint64_t, std::map<std::string, std::string>> xattrs;        // inode -> sealed name -> stored value
  uint64_t nextInode = 2;

  Result<std::optional<proto::Statfs>> GetStatfs() override { return std::optional<proto::Statfs>{}; }
  Result<StatReply> NewNode(const std::string& path, uint32_t) override {
    if (paths.count(path)) return StatReply{-4, std::nullopt};
    proto::Stat st;
    st.set_inode(nextInode);
    paths[path] = nextInode++;
    return StatReply{0, st};
  }
  Result<int32_t> RemoveNode(const std::string& path, bool) override { return paths.erase(path) ? 0 : -2; }
  Result<OpenReply> OpenNode(const std::string& path, bool) override {
    auto it = paths.find(path);
    return it == paths.end() ? OpenReply{-2, 0} : OpenReply{0, it->second};
  }
  // The entries whose sealed path lies directly under the directory's.
  Result<ReaddirReply> Readdir(const std::string&, uint64_t inode) override {
    ReaddirReply out;
    std::string dir;
    for (auto& [p, i] : paths)
      if (i == inode) dir = p == "/" ? "" : p;
    for (auto& [p, i] : paths) {
      if (p == "/" || !p.starts_with(dir + "/")) continue;
      std::string rest = p.substr(dir.size() + 1);
      if (rest.find('/') != std::string::npos) continue;
      proto::Node n;
      n.set_name(rest);
      n.mutable_stat()->set_inode(i);
      out.nodes.push_back(std::move(n));
    }
    return out;
  }
  Result<StatReply> GetStat(const std::string& path, uint64_t) override {
    auto it = paths.find(path);
    if (it == paths.end()) return StatReply{-2, std::nullopt};
    proto::Stat st;
    st.set_inode(it->second);
    return StatReply{0, st};
  }
  Result<int32_t> Rename(const std::string& oldpath, const std::string& newpath) override {
    auto it = paths.find(oldpath);
    if (it == paths.end()) return -2;
    paths[newpath] = it->second;
    paths.erase(oldpath);
    return 0;
  }
  Result<void> Truncate(uint64_t inode, uint64_t, const std::vector<FileBlock>& bs, uint64_t, uint64_t) override {
    for (auto& b : bs) blocks[inode][b.offset] = b.data;
    return {};
  }
  Result<std::vector<FileBlock>> Read(uint64_t inode, uint64_t blkofst, uint64_t count) override {
    std::vector<FileBlock> out;
    auto& file = blocks[inode];
    for (auto it = file.lower_bound(blkofst); it != file.end() && it->first < blkofst + count; ++it)
      out.push_back({it->first, it->second});
    return out;
  }
  Result<std::vector<FileBlock>> CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) override {
    return Read(inode, blkofst, count);
  }
  // Every block with its bytes, whatever the request lists.
  Result<proto::CachedReadRes> CachedReadByDigests(const proto::CachedRead& req) override {
    auto got = Read(req.inode(), req.offset(), req.count());
    proto::CachedReadRes res;
    for (auto& b : *got) {
      auto* e = res.add_offsets();
      e->set_offset(b.offset);
      e->set_data(std::move(b.data));
    }
    return res;
  }
  Result<uint64_t> Write(uint64_t inode, const std::vector<FileBlock>& bs) override {
    for (auto& b : bs) blocks[inode][b.offset] = b.data;
    return bs.size();
  }
  Result<void> Flush(uint64_t) override { return {}; }
  Result<int32_t> Release(uint64_t, bool) override { return 0; }
  void ReleaseUnwaited(uint64_t, bool) override {}
  Result<int32_t> Setxattr(const std::string& path, const std::string& name, const std::string& value,
                           int32_t flags) override {
    auto it = paths.find(path);
    if (it == paths.end()) return -2;
    auto& attrs = xattrs[it->second];
    if (flags == 1 && attrs.contains(name)) return -4;   // create only
    if (flags == 2 && !attrs.contains(name)) return -8;  // replace only
    attrs[name] = value;
    return 0;
  }
  Result<XattrReply> Getxattr(const std::string& path, const std::string& name) override {
    auto it = paths.find(path);
    if (it == paths.end()) return XattrReply{-2, {}};
    auto& attrs = xattrs[it->second];
    auto v = attrs.find(name);
    return v == attrs.end() ? XattrReply{-8, {}} : XattrReply{0, v->second};
  }
  Result<int32_t> Removexattr(const std::string& path, const std::string& name) override {
    auto it = paths.find(path);
    if (it == paths.end()) return -2;
    return xattrs[it->second].erase(name) ? 0 : -8;
  }
  Result<ListxattrReply> Listxattr(const std::string& path) override {
    auto it = paths.find(path);
    if (it == paths.end()) return ListxattrReply{-2, {}};
    ListxattrReply out;
    for (auto& [n, v] : xattrs[it->second]) out.names.push_back(n);
    return out;
  }
  // Attribute changes answer the node's attributes, as GetStat does.
  Result<StatReply> Chmod(const std::string& path, uint32_t) override { return GetStat(path, 0); }
  Result<StatReply> Utimens(const std::string& path, Instant, Instant) override { return GetStat(path, 0); }
  Result<StatReply> Chflags(const std::string& path, uint32_t) override { return GetStat(path, 0); }
  Result<StatReply> Setcrtime(const std::string& path, Instant) override { return GetStat(path, 0); }
  Result<StatReply> Setchgtime(const std::string& path, Instant) override { return GetStat(path, 0); }
};

}  // namespace tovelcli::seal::testing
