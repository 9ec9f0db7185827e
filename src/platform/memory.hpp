#pragma once
// Memory the process no longer uses, given back to the system.

namespace tovik::platform {

// The allocator keeps freed memory for reuse, so a burst (a long replay to
// a phone, a flood of output to a slow one) would leave the process as big
// as at its peak; this hands what is free back. Takes a few milliseconds
// with a large heap: call it after a burst, not on a hot path.
void release_free_memory();

}  // namespace tovik::platform
