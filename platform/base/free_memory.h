// Gives the allocator's free memory back to the system. After a burst of
// large requests the heap keeps what they freed, scattered between live
// blocks, for as long as the process runs; on a device with little memory
// a daemon calls this once such a burst is over.

#ifndef PLATFORM_BASE_FREE_MEMORY_H_
#define PLATFORM_BASE_FREE_MEMORY_H_

namespace base {

void ReleaseFreeMemory();

// Blocks at least this large are taken from the system and returned to it
// when freed, instead of growing the heap; a program with large transient
// buffers (request bodies) fixes it once at start, before the allocator
// raises it on its own after the first such block.
void SetLargeBlockThreshold(int bytes);

}  // namespace base

#endif  // PLATFORM_BASE_FREE_MEMORY_H_
