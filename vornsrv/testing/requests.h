// Request messages for the server's protocol tests, each built from its
// fields in one call; a test sends them with Client::Send or Client::Call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tovellib/proto/packet.pb.h"

namespace vornsrv::testing {

using Msg = std::shared_ptr<google::protobuf::Message>;

template <class T>
std::shared_ptr<T> Make() {
  return std::make_shared<T>();
}

inline Msg NewNode(const std::string& path, uint32_t mode) {
  auto m = Make<proto::NewNode>();
  m->set_path(path);
  m->set_mode(mode);
  return m;
}
inline Msg RemoveNode(const std::string& path, bool dir = false) {
  auto m = Make<proto::RemoveNode>();
  m->set_path(path);
  m->set_dir(dir);
  return m;
}
inline Msg OpenNode(const std::string& path, bool dir) {
  auto m = Make<proto::OpenNode>();
  m->set_path(path);
  m->set_dir(dir);
  return m;
}
inline Msg Readdir(uint64_t inode) {
  auto m = Make<proto::Readdir>();
  m->set_inode(inode);
  return m;
}
inline Msg GetStat(const std::string& path, uint64_t inode) {
  auto m = Make<proto::GetStat>();
  m->set_path(path);
  m->set_inode(inode);
  return m;
}
inline Msg Rename(const std::string& from, const std::string& to) {
  auto m = Make<proto::Rename>();
  m->set_oldpath(from);
  m->set_newpath(to);
  return m;
}
inline Msg Setxattr(const std::string& path, const std::string& name, const std::string& value, int32_t flags) {
  auto m = Make<proto::Setxattr>();
  m->set_path(path);
  m->set_name(name);
  m->set_value(value);
  m->set_flags(flags);
  return m;
}
// A request of only a path and a name (Getxattr, Removexattr).
template <class T>
Msg PathName(const std::string& path, const std::string& name) {
  auto m = Make<T>();
  m->set_path(path);
  m->set_name(name);
  return m;
}
// A request of only a path (Listxattr).
template <class T>
Msg PathOnly(const std::string& path) {
  auto m = Make<T>();
  m->set_path(path);
  return m;
}
// Sets the request's inode field.
inline Msg Inode(Msg m, uint64_t inode) {
  auto* d = m->GetDescriptor()->FindFieldByName("inode");
  m->GetReflection()->SetUInt64(m.get(), d, inode);
  return m;
}

}  // namespace vornsrv::testing
