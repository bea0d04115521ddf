#pragma once

#include <cstddef>

namespace varnibox::test
{

/** Counts the global operator new calls (every form) made on the thread that created it,
    for as long as it exists. Link-time hook: any test executable that uses this class gets
    the counting operator new; other threads and other times are not counted.

        AllocationCounter counter;
        renderSomeBlocks();
        EXPECT_EQ (counter.count(), 0u);
*/
class AllocationCounter
{
public:
    AllocationCounter() noexcept;
    ~AllocationCounter();

    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;

    /** Allocations counted so far. */
    std::size_t count() const noexcept { return numAllocations; }

private:
    std::size_t numAllocations = 0;
    AllocationCounter* previous = nullptr;
};

} // namespace varnibox::test
