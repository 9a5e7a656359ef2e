#pragma once
// A process-wide allocator setting for a server whose requests allocate large blocks.

namespace app {

/// Keeps blocks of 1 MiB and more mapped on their own, so that they go back to the system
/// when freed. Call once at process start, before other threads exist.
void ReturnLargeBlocksToTheSystem();

}  // namespace app
