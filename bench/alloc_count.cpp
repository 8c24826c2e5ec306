#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace {
// The replaced global allocator has no other place to keep its count; one per thread.
thread_local std::uint64_t allocations = 0;
}  // namespace

std::uint64_t bench::allocationsOnThisThread() noexcept { return allocations; }

// The array and nothrow forms of the standard library forward to this one.
void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
