// The heap of a program that moves data in buffers of megabytes (request
// frames, pushes, read answers).
#pragma once

namespace tovel {

// glibc maps each allocation above its (adaptive) threshold afresh and gives
// freed memory at the top of the heap back at once, so every frame buffer
// pays for mapping and faulting in its pages again, which costs as much as
// copying the data. Raises both limits so that such buffers are reused from
// the heap. Call once, at the start of main, before any thread starts.
void TuneHeapForLargeBuffers();

}  // namespace tovel
