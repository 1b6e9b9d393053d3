// Block data objects in a Ceph RADOS pool (object_store.h), through librados.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tovellib/error.h"
#include "vornsrv/backend.h"
#include "vornsrv/object_store.h"

namespace vornsrv {

// Where "rados:POOL" or "rados:POOL/NAMESPACE" puts the objects.
struct RadosTarget {
  std::string pool;
  std::string ns;  // "": the pool's default namespace
};
tovel::Result<RadosTarget> ParseRadosBlocks(std::string_view blocks);

// Connects to the cluster settings.cephConf describes (librados's default
// search when empty) as settings.cephUser ("client.admin" when empty) and
// checks that the pool of settings.blocks exists. Operations that the
// cluster does not answer within 10 s (unless the configuration file sets
// rados_osd_op_timeout, rados_mon_op_timeout or client_mount_timeout) fail
// with refusal::kUnavailable instead of waiting. An unreachable cluster is an
// error whose code is refusal::kUnavailable; a missing pool, an error naming it.
tovel::Result<std::shared_ptr<ObjectBackend>> OpenRadosObjects(const StoreSettings& settings);

}  // namespace vornsrv
