// Memory the allocator keeps after the program freed it.
#pragma once

namespace vyr::platform {

// Gives the pages of memory freed so far back to the system (glibc keeps freed memory in its
// arenas, and the resident size of a node stays at its busiest until it is asked to; Windows
// compacts the C runtime's heap). For a node that has gone idle: the call walks every arena.
void release_free_memory();

}  // namespace vyr::platform
