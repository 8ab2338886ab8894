/*
 * Thin wrappers over glibc's malloc tuning, statistics and trimming; the results of mallopt and
 * malloc_trim are ignored.
 */
#include "platform/src/memory.hpp"

#include <malloc.h>

namespace zodazador::platform {

void limit_allocator_arenas(size_t arenas) { (void)mallopt(M_ARENA_MAX, static_cast<int>(arenas)); }

HeapUse heap_use() {
  struct mallinfo2 m = mallinfo2();
  // Bytes in mmapped chunks (hblkhd) count as in use alongside the bytes handed out from the
  // arenas.
  return {m.uordblks + m.hblkhd, m.fordblks};
}

void release_free_memory() { (void)malloc_trim(0); }

}  // namespace zodazador::platform
