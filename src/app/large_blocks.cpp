#include "app/large_blocks.hpp"

#include <malloc.h>

namespace app {

// Requests allocate blocks of up to 16 MiB (a form's memory) and more (a chunked body),
// on whichever I/O thread serves them. glibc raises its mmap threshold after the first
// such block is freed, so later ones come from per-thread heaps and stay there when
// freed: the process would keep one block per thread long after the uploads ended.
// A fixed threshold keeps large blocks mapped on their own, returned at free.
void ReturnLargeBlocksToTheSystem() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace app
