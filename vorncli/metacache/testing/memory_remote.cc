/*
 * Plays the server in memory and keeps its nodes by normalised path, with attributes and extended
 * attributes but no file contents. Apart from ReleaseUnwaited, a remote call takes mu_, passes
 * through enter, which counts it and may fail it, works on nodes_, releases the lock and then runs
 * the test's hook through answered. Results are built before the hook runs, so a hook can make
 * another change land while an answer is on its way. Times come from a counter that stamp
 * advances, not from a real clock.
 */
#include "vorncli/metacache/testing/memory_remote.h"

#include <algorithm>

#include "tovellib/time_convert.h"
#include "tovellib/utils.h"

namespace vorncli::metacache::testing {
namespace {

constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeDir = 0040000;
constexpr uint32_t kTypeFile = 0100000;
constexpr uint64_t kBlock = 4096;

using tovel::result::kEPERM, tovel::result::kENOENT, tovel::result::kEEXIST, tovel::result::kENOTDIR,
    tovel::result::kEISDIR, tovel::result::kENOTEMPTY, tovel::result::kENOATTR;

// The path with empty components left out, as the server reads it.
std::string normalise(const std::string& path) {
  std::string out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    // Empty pieces add nothing: for //a/ the slashes at 0 and 1 are skipped, the piece at 2 adds
    // /a, and pos then reaches the end at 4.
    if (slash > pos) out += "/" + path.substr(pos, slash - pos);
    pos = slash + 1;
  }
  return out.empty() ? "/" : out;
}

// Expects a normalised path. The root yields itself, so callers that need a real parent must rule
// it out first.
std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Strictly below: dir itself does not count, and /ab is not below /a because its byte 2 is no
// slash.
bool below(const std::string& p, const std::string& dir) {
  return p.size() > dir.size() && p.starts_with(dir) && (dir == "/" || p[dir.size()] == '/');
}

bool isDir(const proto::Stat& s) { return (s.mode() & kTypeMask) == kTypeDir; }


}  // namespace

MemoryRemote::MemoryRemote() {
  Node root;
  root.stat.set_inode(1);
  root.stat.set_mode(kTypeDir | 0755);
  stamp(root, true);
  nodes_.emplace("/", std::move(root));
}

size_t MemoryRemote::Count(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(method);
  return it == counts_.end() ? 0 : it->second;
}

// Includes calls made to fail, since enter counts before it decides, and unwaited releases.
size_t MemoryRemote::Total() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [_, c] : counts_) n += c;
  return n;
}

void MemoryRemote::ResetCounts() {
  std::lock_guard lock(mu_);
  counts_.clear();
}

// Replaces the earlier set, so an empty set ends the failures.
void MemoryRemote::Fail(std::set<std::string> methods) {
  std::lock_guard lock(mu_);
  failing_ = std::move(methods);
}

void MemoryRemote::SendNewNodeStat(bool on) {
  std::lock_guard lock(mu_);
  newNodeStat_ = on;
}

void MemoryRemote::SendAttrChangeStat(bool on) {
  std::lock_guard lock(mu_);
  attrChangeStat_ = on;
}

void MemoryRemote::OnAnswer(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  onAnswer_ = std::move(hook);
}

// Answers 0 for an unknown path. Nothing is counted and no hook runs, so tests can ask without
// disturbing their totals.
uint64_t MemoryRemote::InodeOf(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(normalise(path));
  return it == nodes_.end() ? 0 : it->second.stat.inode();
}

// The caller must hold mu_. A failing method returns here before touching any node, so the failure
// leaves the tree unchanged and its hook does not run.
std::optional<tovel::Error> MemoryRemote::enter(const std::string& method) {
  ++counts_[method];
  if (failing_.contains(method)) return tovel::Error{"request timeout"};
  return std::nullopt;
}

// The caller must have released mu_. The hook is copied under the lock and run without it, so it
// may call back into this object.
void MemoryRemote::answered(const std::string& method) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = onAnswer_;
  }
  if (hook) hook(method);
}

// Walks the path one prefix at a time, so the code tells where it broke: for /a/b, a missing /a
// gives kENOENT and a plain file at /a gives kENOTDIR. The node pointer is set only with code 0,
// points into nodes_, and must not be used once mu_ is released or the node erased.
MemoryRemote::Found MemoryRemote::resolve(const std::string& path) {
  std::string p = normalise(path);
  std::string at;
  size_t pos = 1;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    std::string prefix = p.substr(0, slash);
    if (prefix.empty()) prefix = "/";
    auto it = nodes_.find(prefix);
    bool last = slash == p.size();
    if (it == nodes_.end()) return {kENOENT, nullptr};
    if (last) return {0, &it->second};
    if (!isDir(it->second.stat)) return {kENOTDIR, nullptr};
    pos = slash + 1;
  }
  return {0, &nodes_.at("/")};
}

// A linear search, since nodes are keyed by path; nullptr when no node has the inode.
MemoryRemote::Node* MemoryRemote::byInode(uint64_t inode) {
  for (auto& [_, n] : nodes_)
    if (n.stat.inode() == inode) return &n;
  return nullptr;
}

// Direct children only, with dir already normalised. The root is left out because parentOf makes
// it its own parent.
std::vector<std::string> MemoryRemote::childrenOf(const std::string& dir) const {
  std::vector<std::string> out;
  for (const auto& [p, _] : nodes_)
    if (p != "/" && parentOf(p) == dir) out.push_back(p);
  return out;
}

// Each call moves the counter by one, so later changes get later times. A node made at tick 5 and
// given a new mode at tick 6 has ctime 6 and mtime 5. Access and birth times are filled only when
// still unset.
void MemoryRemote::stamp(Node& n, bool content) {
  ++clock_;
  n.stat.mutable_ctime()->set_seconds(clock_);
  if (content) n.stat.mutable_mtime()->set_seconds(clock_);
  if (!n.stat.has_atime()) n.stat.mutable_atime()->set_seconds(clock_);
  if (!n.stat.has_birthtime()) n.stat.mutable_birthtime()->set_seconds(clock_);
}

// Works on a copy and counts the extended attributes at that moment, so setting or removing one
// needs no counter kept in step.
proto::Stat MemoryRemote::statOf(const Node& n) const {
  proto::Stat s = n.stat;
  s.set_blocksize(kBlock);
  s.set_xattrs(static_cast<uint32_t>(n.xattrs.size()));
  return s;
}

// ---------------- RemoteOps ----------------

tovel::Result<std::optional<proto::Statfs>> MemoryRemote::GetStatfs() {
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("GetStatfs")) return std::unexpected(*f);
  }
  answered("GetStatfs");
  return proto::Statfs{};
}

tovel::Result<tovelcli::StatReply> MemoryRemote::NewNode(const std::string& path, uint32_t mode) {
  tovelcli::StatReply out;
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("NewNode")) return std::unexpected(*f);
    std::string p = normalise(path);
    uint32_t type = mode & kTypeMask;
    // A mode without type bits means a regular file: 0644 becomes 0100644.
    if (type == 0) type = kTypeFile;
    // The root always exists, so making it is answered as kEEXIST. Codes are tested before the
    // node is used, as the pointer is null on failure.
    auto parent = p == "/" ? Found{kEEXIST, nullptr} : resolve(parentOf(p));
    if (type != kTypeFile && type != kTypeDir) {
      out.code = kEPERM;
    } else if (parent.code != 0) {
      out.code = parent.code;
    } else if (!isDir(parent.node->stat)) {
      // resolve checks only the components before the last, so the parent itself still has to be
      // tested for being a directory.
      out.code = kENOTDIR;
    } else if (nodes_.contains(p)) {
      out.code = kEEXIST;
    } else {
      Node n;
      n.stat.set_inode(nextInode_++);
      n.stat.set_mode(type | (mode & 07777));
      stamp(n, true);
      stamp(*parent.node, true);
      // Taken before the node is moved into the map on the next line, and after the stamp, so the
      // answer carries the final times.
      if (newNodeStat_) out.stat = statOf(n);
      nodes_.emplace(p, std::move(n));
    }
  }
  answered("NewNode");
  return out;
}

tovel::Result<int32_t> MemoryRemote::RemoveNode(const std::string& path, bool dir) {
  int32_t code = 0;
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("RemoveNode")) return std::unexpected(*f);
    std::string p = normalise(path);
    auto found = resolve(p);
    if (found.code != 0) {
      code = found.code;
    } else if (p == "/") {
      code = kEPERM;
    } else if (dir && !isDir(found.node->stat)) {
      // The kind is checked before emptiness: removing a full directory as a file gives kEISDIR,
      // not kENOTEMPTY.
      code = kENOTDIR;
    } else if (!dir && isDir(found.node->stat)) {
      code = kEISDIR;
    } else if (!childrenOf(p).empty()) {
      code = kENOTEMPTY;
    } else {
      nodes_.erase(p);
      // The parent must exist, as resolve reached the node through it. Losing an entry changes the
      // directory's contents, so its mtime moves too.
      stamp(nodes_.at(parentOf(p)), true);
    }
  }
  answered("RemoveNode");
  return code;
}

tovel::Result<tovelcli::OpenReply> MemoryRemote::OpenNode(const std::string& path, bool dir) {
  tovelcli::OpenReply out;
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("OpenNode")) return std::unexpected(*f);
    auto found = resolve(path);
    if (found.code != 0)
      out.code = found.code;
    else if (dir && !isDir(found.node->stat))
      out.code = kENOTDIR;
    else if (!dir && isDir(found.node->stat))
      out.code = kEISDIR;
    else
      out.inode = found.node->stat.inode();
  }
  answered("OpenNode");
  return out;
}

tovel::Result<tovelcli::ReaddirReply> MemoryRemote::Readdir(const std::string& /*path: not sent*/,
                                                            uint64_t inode) {
  tovelcli::ReaddirReply out;
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("Readdir")) return std::unexpected(*f);
    // An inode that fails validation is answered like an unknown one, with kENOENT.
    Node* dir = tovel::ValidateInode(inode) ? byInode(inode) : nullptr;
    if (!dir) {
      out.code = kENOENT;
    } else if (!isDir(dir->stat)) {
      out.code = kENOTDIR;
    } else {
      out.stat = statOf(*dir);
      std::string at;
      // Children are found by path, so the directory's present path is looked up from its node; an
      // inode opened before a rename still lists properly.
      for (const auto& [p, n] : nodes_)
        if (&n == dir) at = p;
      for (const std::string& child : childrenOf(at)) {
        proto::Node node;
        node.set_name(child.substr(child.rfind('/') + 1));
        *node.mutable_stat() = statOf(nodes_.at(child));
        out.nodes.push_back(std::move(node));
      }
    }
  }
  answered("Readdir");
  return out;
}

tovel::Result<tovelcli::StatReply> MemoryRemote::GetStat(const std::string& path, uint64_t inode) {
  tovelcli::StatReply out;
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("GetStat")) return std::unexpected(*f);
    // A valid inode wins and the path is then ignored, even if it names another node.
    if (tovel::ValidateInode(inode)) {
      if (Node* n = byInode(inode))
        out.stat = statOf(*n);
      else
        out.code = kENOENT;
    } else {
      auto found = resolve(path);
      out.code = found.code;
      if (found.node) out.stat = statOf(*found.node);
    }
  }
  answered("GetStat");
  return out;
}

tovel::Result<int32_t> MemoryRemote::Rename(const std::string& oldpath, const std::string& newpath) {
  int32_t code = 0;
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("Rename")) return std::unexpected(*f);
    std::string from = normalise(oldpath), to = normalise(newpath);
    auto src = resolve(from);
    // The root cannot be replaced, so it is refused before its parent is looked up.
    auto dstParent = to == "/" ? Found{kEPERM, nullptr} : resolve(parentOf(to));
    if (src.code != 0) {
      code = src.code;
    } else if (dstParent.code != 0) {
      code = dstParent.code;
    } else if (!isDir(dstParent.node->stat)) {
      code = kENOTDIR;
    } else if (from == "/") {
      code = kEPERM;
    } else if (from == to) {
      // Succeeds without a stamp, so no time moves.
      code = 0;
    } else if (below(to, from)) {
      code = kEPERM;
    } else {
      auto dst = nodes_.find(to);
      if (dst != nodes_.end()) {
        // An existing target gives way only to the same kind of node, and only when it has no
        // children.
        if (isDir(src.node->stat) && !isDir(dst->second.stat)) code = kENOTDIR;
        else if (!isDir(src.node->stat) && isDir(dst->second.stat)) code = kEISDIR;
        else if (!childrenOf(to).empty()) code = kENOTEMPTY;
        else nodes_.erase(dst);
      }
      if (code == 0) {
        // The moved nodes are gathered first and put back afterwards, so the loop over nodes_
        // cannot meet entries it has just renamed.
        std::vector<std::pair<std::string, Node>> moved;
        for (auto it = nodes_.begin(); it != nodes_.end();) {
          if (it->first == from || below(it->first, from)) {
            // Only the prefix is exchanged: moving /a to /x/y turns /a/b into /x/y plus /b, and /a
            // itself, with nothing left over, into /x/y.
            moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
            it = nodes_.erase(it);
          } else {
            ++it;
          }
        }
        for (auto& [p, n] : moved) {
          // Only the node that was renamed gets a new change time; those below it merely have new
          // paths.
          if (p == to) stamp(n, false);
          nodes_.emplace(p, std::move(n));
        }
        stamp(nodes_.at(parentOf(from)), true);
        // A rename within one directory stamps it once.
        if (parentOf(to) != parentOf(from)) stamp(nodes_.at(parentOf(to)), true);
      }
    }
  }
  answered("Rename");
  return code;
}

tovel::Result<void> MemoryRemote::Truncate(uint64_t inode, uint64_t /*offset*/, const std::vector<FileBlock>& /*blocks*/,
                                           uint64_t numBlks, uint64_t size) {
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("Truncate")) return std::unexpected(*f);
    Node* n = byInode(inode);
    // An unknown inode is an error here, not a result code, and returns before the hook.
    if (!n) return std::unexpected(tovelcli::RefusalError(tovel::refusal::kNoInode));
    // Size and block count are taken as the caller gives them; the blocks are ignored.
    n->stat.set_size(size);
    n->stat.set_numblks(numBlks);
    stamp(*n, true);
  }
  answered("Truncate");
  return {};
}

tovel::Result<std::vector<tovelcli::FileBlock>> MemoryRemote::Read(uint64_t, uint64_t, uint64_t) {
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("Read")) return std::unexpected(*f);
  }
  answered("Read");
  // With no contents kept, any read succeeds with no blocks, whatever the inode.
  return std::vector<FileBlock>{};
}

tovel::Result<std::vector<tovelcli::FileBlock>> MemoryRemote::CachedRead(uint64_t, uint64_t, uint64_t) {
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("CachedRead")) return std::unexpected(*f);
  }
  answered("CachedRead");
  return std::vector<FileBlock>{};
}

tovel::Result<uint64_t> MemoryRemote::Write(uint64_t inode, const std::vector<FileBlock>& blocks) {
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("Write")) return std::unexpected(*f);
    Node* n = byInode(inode);
    if (!n) return std::unexpected(tovelcli::RefusalError(tovel::refusal::kNoInode));
    uint64_t size = n->stat.size();
    // Offsets count blocks, and a write can only grow the file: offset 2 with 100 bytes ends at 2
    // * 4096 + 100 = 8292, which the rounding below turns into 3 blocks.
    for (const FileBlock& b : blocks) size = std::max<uint64_t>(size, b.offset * kBlock + b.data.size());
    n->stat.set_size(size);
    n->stat.set_numblks((size + kBlock - 1) / kBlock);
    stamp(*n, true);
  }
  answered("Write");
  // The number of blocks taken, not of bytes.
  return blocks.size();
}

tovel::Result<void> MemoryRemote::Flush(uint64_t inode) {
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("Flush")) return std::unexpected(*f);
    // Checks the inode but stamps nothing, so a flush leaves the attributes as they were.
    if (!byInode(inode)) return std::unexpected(tovelcli::RefusalError(tovel::refusal::kNoInode));
  }
  answered("Flush");
  return {};
}

tovel::Result<int32_t> MemoryRemote::Release(uint64_t inode, bool) {
  int32_t code = 0;
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("Release")) return std::unexpected(*f);
    // Unlike Flush, an unknown inode comes back as a code in a successful result.
    if (!byInode(inode)) code = kENOENT;
  }
  answered("Release");
  return code;
}

void MemoryRemote::ReleaseUnwaited(uint64_t, bool) {
  std::lock_guard lock(mu_);
  // Counted directly, so neither Fail nor the hook affects it.
  ++counts_["ReleaseUnwaited"];
}

tovel::Result<int32_t> MemoryRemote::Setxattr(const std::string& path, const std::string& name,
                                              const std::string& value, int32_t flags) {
  int32_t code = 0;
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("Setxattr")) return std::unexpected(*f);
    auto found = resolve(path);
    if (found.code != 0) {
      code = found.code;
    } else {
      bool has = found.node->xattrs.contains(name);
      // Flag 1 insists on a new name and flag 2 on an existing one; otherwise the value is set
      // either way.
      if (flags == 1 && has) code = kEEXIST;
      else if (flags == 2 && !has) code = kENOATTR;
      else {
        found.node->xattrs[name] = value;
        stamp(*found.node, false);
      }
    }
  }
  answered("Setxattr");
  return code;
}

tovel::Result<tovelcli::XattrReply> MemoryRemote::Getxattr(const std::string& path, const std::string& name) {
  tovelcli::XattrReply out;
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("Getxattr")) return std::unexpected(*f);
    auto found = resolve(path);
    if (found.code != 0) {
      out.code = found.code;
    } else if (auto it = found.node->xattrs.find(name); it == found.node->xattrs.end()) {
      out.code = kENOATTR;
    } else {
      out.value = it->second;
    }
  }
  answered("Getxattr");
  return out;
}

tovel::Result<int32_t> MemoryRemote::Removexattr(const std::string& path, const std::string& name) {
  int32_t code = 0;
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("Removexattr")) return std::unexpected(*f);
    auto found = resolve(path);
    if (found.code != 0) {
      // The erase happens in this condition; a name that was not there stamps nothing.
      code = found.code;
    } else if (found.node->xattrs.erase(name) == 0) {
      code = kENOATTR;
    } else {
      stamp(*found.node, false);
    }
  }
  answered("Removexattr");
  return code;
}

tovel::Result<tovelcli::ListxattrReply> MemoryRemote::Listxattr(const std::string& path) {
  tovelcli::ListxattrReply out;
  {
    std::lock_guard lock(mu_);
    if (auto f = enter("Listxattr")) return std::unexpected(*f);
    auto found = resolve(path);
    out.code = found.code;
    if (found.node)
      for (const auto& [name, _] : found.node->xattrs) out.names.push_back(name);
  }
  answered("Listxattr");
  return out;
}

// Shared frame of the attribute changes. apply runs with mu_ held, so it must not call a method
// that locks it, and the stat is taken afterwards to show the result. With attrChangeStat_ off, a
// success has code 0 and no stat.
tovel::Result<tovelcli::StatReply> MemoryRemote::changeNode(const std::string& method, const std::string& path,
                                                            const std::function<void(Node&)>& apply) {
  tovelcli::StatReply out;
  {
    std::lock_guard lock(mu_);
    if (auto f = enter(method)) return std::unexpected(*f);
    auto found = resolve(path);
    out.code = found.code;
    if (found.node) {
      apply(*found.node);
      if (attrChangeStat_) out.stat = statOf(*found.node);
    }
  }
  answered(method);
  return out;
}

tovel::Result<tovelcli::StatReply> MemoryRemote::Chmod(const std::string& path, uint32_t mode) {
  return changeNode("Chmod", path, [&](Node& n) {
    // The type bits survive whatever is passed: 0040755 changed with 0100600 becomes 0040600,
    // still a directory.
    n.stat.set_mode((n.stat.mode() & kTypeMask) | (mode & 07777));
    stamp(n, false);
  });
}

tovel::Result<tovelcli::StatReply> MemoryRemote::Utimens(const std::string& path, Instant atime, Instant mtime) {
  return changeNode("Utimens", path, [&](Node& n) {
    tovel::SetTimestamp(n.stat.mutable_atime(), atime);
    tovel::SetTimestamp(n.stat.mutable_mtime(), mtime);
    // Moves only the change time, leaving the two times just set as they are.
    stamp(n, false);
  });
}

tovel::Result<tovelcli::StatReply> MemoryRemote::Chflags(const std::string& path, uint32_t flags) {
  return changeNode("Chflags", path, [&](Node& n) {
    n.stat.set_flags(flags);
    stamp(n, false);
  });
}

tovel::Result<tovelcli::StatReply> MemoryRemote::Setcrtime(const std::string& path, Instant time) {
  return changeNode("Setcrtime", path, [&](Node& n) { tovel::SetTimestamp(n.stat.mutable_birthtime(), time); });
}

tovel::Result<tovelcli::StatReply> MemoryRemote::Setchgtime(const std::string& path, Instant time) {
  // No stamp here: it would overwrite the change time just set.
  return changeNode("Setchgtime", path, [&](Node& n) { tovel::SetTimestamp(n.stat.mutable_ctime(), time); });
}

}  // namespace vorncli::metacache::testing
