#pragma once

#include <cstddef>

namespace varnibox::test
{

/** Counts the heap allocations and frees made on the thread that created it, for as long
    as it exists: malloc, calloc, realloc, the aligned forms and free, and so every form of
    operator new and delete and everything JUCE's HeapBlock does. Other threads and other
    times are not counted.

    The test executable gets the counting allocator by linking this file: in a plain build
    the C allocation functions are replaced (and forward to the C library's own); under a
    sanitizer, which owns the allocator, the sanitizer's allocation hooks count instead.

    Code loaded from another module (a hosted plug-in) can be counted apart: an allocation
    is the module's when the innermost caller outside the C and C++ run-time libraries lies
    in it.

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

    /** Allocations counted so far (those of a module counted apart excluded). */
    std::size_t count() const noexcept { return numAllocations; }

    /** Frees of a non-null pointer counted so far (same exclusion). */
    std::size_t frees() const noexcept { return numFrees; }

    /** Allocations and frees made by the module counted apart. */
    std::size_t moduleCount() const noexcept { return numModuleEvents; }

    /** Counts apart what the code of the loaded module whose file name contains
        `fileNamePart` allocates or frees. False when no loaded module matches.
        [[ the counting thread, before the calls to measure ]] */
    bool countApartModule (const char* fileNamePart);

    /** True when this build counts through a sanitizer's hooks. */
    static bool usesSanitizerHooks() noexcept;

private:
    friend struct AllocationCounterAccess;

    std::size_t numAllocations = 0, numFrees = 0, numModuleEvents = 0;
    AllocationCounter* previous = nullptr;
};

} // namespace varnibox::test
