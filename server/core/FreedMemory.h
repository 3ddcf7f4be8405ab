// FreedMemory: gives the memory that the C library keeps after a burst of
// frees back to the system.
//
// The allocator keeps freed blocks in its arenas for reuse, one arena per
// busy thread, and an arena gives memory back only from its top. After many
// connections close, the pages they used stay resident although nothing uses
// them, and the server never shrinks back to its size before them. A trim
// walks every arena and returns its free pages; on a large heap it takes
// milliseconds, so it runs once for a burst, on the platform thread pool, a
// second after the first free of the burst was announced (by then the
// objects that the announcement's caller dropped have gone too).
//
// Thread safety: safe on any thread; the trim runs on a pool thread without
// any lock of the caller.
#pragma once

#include <cstdint>

namespace TavServer::FreedMemory {

// Asks for a trim about a second from now, unless one is already asked for.
void TrimSoon();

// Trims run since the process started (tests and diagnostics).
uint64_t TrimsRun();

} // namespace TavServer::FreedMemory
