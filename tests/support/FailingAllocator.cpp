/*
 * Replaces the program's global operator new and delete with versions over malloc and free, so
 * that a test can make chosen allocations throw std::bad_alloc. The setters store atomics, which
 * the plain operator new reads at each call; the array and nothrow forms go through it, so one set
 * of checks covers them too.
 */
#include "tests/support/FailingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> gFailFrom{0};  // 0: never
std::atomic<int> gFailures{0};
std::atomic<std::size_t> gFailSize{0};  // 0: none
std::atomic<int> gFailCountdown{0};
}  // namespace

namespace test_support {
void FailAllocationsFrom(std::size_t bytes) {
    if (bytes != 0) gFailures = 0;
    gFailFrom = bytes;
}
int FailedAllocations() { return gFailures.load(); }
void FailNthAllocationOf(std::size_t size, int nth) {
    // The countdown goes in before the size, because a nonzero size is what arms the check.
    gFailCountdown = nth;
    gFailSize = size;
}
}  // namespace test_support

// GCC pairs the inlined malloc below with the frees of the replaced deletes and
// warns; the pairing is ours and deliberate.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    const std::size_t from = gFailFrom.load();
    if (from != 0 && size >= from) {
        gFailures.fetch_add(1);
        throw std::bad_alloc();
    }
    const std::size_t failSize = gFailSize.load();
    // fetch_sub gives the value before the subtraction: with nth 2, the first match sees 2 and
    // passes, the second sees 1 and throws. Other sizes do not count.
    if (failSize != 0 && size == failSize && gFailCountdown.fetch_sub(1) == 1) {
        gFailSize = 0;
        gFailures.fetch_add(1);
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would pass for exhausted memory.
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
