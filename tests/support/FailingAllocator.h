// Memory that runs out on demand, for the programs that link
// FailingAllocator.cpp: it replaces the global operator new.
#pragma once

#include <cstddef>

namespace test_support {

// While a limit is set, every allocation of at least that many bytes throws
// std::bad_alloc and is counted from zero; 0 lifts the limit, keeping the count.
void FailAllocationsFrom(std::size_t bytes);
int FailedAllocations();

// The nth allocation of exactly `size` bytes from now throws std::bad_alloc,
// once (how an object of a known size is made to find no memory); a size of 0
// lifts it.
void FailNthAllocationOf(std::size_t size, int nth);

}  // namespace test_support
