#pragma once
// The allocator's side of the process's memory. A busy minute leaves the allocator holding what
// thousands of connections freed; users read resident memory, so the agent hands it back once
// load falls.

#include <cstddef>
#include <cstdint>

namespace zodazador::platform {

// Caps the allocator's arenas: left alone it makes up to eight per core, and every one keeps the
// memory that the threads using it freed. Takes effect for arenas made afterwards.
void limit_allocator_arenas(size_t arenas);

struct HeapUse {
  uint64_t in_use = 0;     // bytes handed out
  uint64_t held_free = 0;  // bytes freed but still held by the allocator
};
HeapUse heap_use();

// Returns the free memory the allocator holds to the system, as far as it can.
void release_free_memory();

}  // namespace zodazador::platform
