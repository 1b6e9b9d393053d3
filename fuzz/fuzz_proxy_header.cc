// The PROXY protocol header parser on arbitrary bytes: never crashes, never
// asks for more than it may read, and a header it takes lies within the bytes.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "vornsrv/proxy_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vornsrv::ProxyParse r = vornsrv::ParseProxyHeader({data, size});
  if (auto* need = std::get_if<vornsrv::ProxyNeedBytes>(&r)) {
    if (need->total <= size || need->total > vornsrv::kMaxProxyHeader) abort();
  } else if (auto* h = std::get_if<vornsrv::ProxyHeader>(&r)) {
    if (h->length == 0 || h->length > size || h->length > vornsrv::kMaxProxyHeader) abort();
  }
  return 0;
}
