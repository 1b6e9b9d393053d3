// Owning handles for librados's C objects, so that every path out of a
// function releases what it made.
#pragma once

#include <rados/librados.h>

#include <memory>
#include <type_traits>

namespace vornsrv::rados {

struct ClusterClose {
  void operator()(rados_t c) const { rados_shutdown(c); }
};
struct IoctxClose {
  void operator()(rados_ioctx_t io) const { rados_ioctx_destroy(io); }
};
struct WriteOpRelease {
  void operator()(rados_write_op_t op) const { rados_release_write_op(op); }
};
struct ReadOpRelease {
  void operator()(rados_read_op_t op) const { rados_release_read_op(op); }
};
struct CompletionRelease {
  void operator()(rados_completion_t c) const { rados_aio_release(c); }
};

// The handle types are all void*.
using Cluster = std::unique_ptr<std::remove_pointer_t<rados_t>, ClusterClose>;
using Ioctx = std::unique_ptr<std::remove_pointer_t<rados_ioctx_t>, IoctxClose>;
using WriteOp = std::unique_ptr<std::remove_pointer_t<rados_write_op_t>, WriteOpRelease>;
using ReadOp = std::unique_ptr<std::remove_pointer_t<rados_read_op_t>, ReadOpRelease>;
using Completion = std::unique_ptr<std::remove_pointer_t<rados_completion_t>, CompletionRelease>;

}  // namespace vornsrv::rados
