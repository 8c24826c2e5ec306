// Counts the heap allocations that go through operator new, per thread, so that a benchmark sees
// its own exchanges' allocations and not those of a simulator serving on another thread.
#pragma once

#include <cstdint>

namespace bench {

// operator new calls made so far on the calling thread.
std::uint64_t allocationsOnThisThread() noexcept;

}  // namespace bench
