#include "tovellib/heap_tuning.h"

#include <malloc.h>

namespace tovel {

namespace {

// Above the largest frame (8 MiB) with room for its decoded copy.
constexpr int kMapThreshold = 32 << 20;
// Freed memory kept per heap before it is given back: a few pushes' worth,
// small against the client's memory bound.
constexpr int kTrimThreshold = 8 << 20;

}  // namespace

void TuneHeapForLargeBuffers() {
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace tovel
