// The allocation counter itself: it must see the allocator paths JUCE's buffers take
// (malloc, realloc through HeapBlock), frees, only its own thread, and keep a module's
// allocations apart.

#include "tests/support/AllocationCounter.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace varnibox::test
{
namespace
{

// Keeps the optimiser from dropping an allocation whose memory nothing reads.
template <typename T>
void escape (T* p) { asm volatile ("" : : "g" (p) : "memory"); }

enum class Frees { none, some, either };

struct CounterCase
{
    const char* name;
    void (*run)();
    bool allocates;
    Frees frees;
    void (*setUp)() = nullptr;     // runs before counting starts
};

class AllocationCounterSees : public ::testing::TestWithParam<CounterCase> {};

TEST_P (AllocationCounterSees, TheAllocatorPath)
{
    const auto& tc = GetParam();
    if (tc.setUp != nullptr)
        tc.setUp();

    AllocationCounter counter;
    tc.run();

    if (tc.allocates)
        EXPECT_GT (counter.count(), 0u);
    else
        EXPECT_EQ (counter.count(), 0u);

    // A realloc may free the old block (a sanitizer's always does): either is right.
    if (tc.frees == Frees::some)
    {
        EXPECT_GT (counter.frees(), 0u);
    }
    else if (tc.frees == Frees::none)
    {
        EXPECT_EQ (counter.frees(), 0u);
    }
}

juce::AudioBuffer<float>& someBuffer()
{
    static juce::AudioBuffer<float> b (2, 16);
    return b;
}

juce::MidiBuffer& someMidi()
{
    static juce::MidiBuffer m;
    return m;
}

juce::HeapBlock<float>& someBlock()
{
    static juce::HeapBlock<float> h;
    return h;
}

INSTANTIATE_TEST_SUITE_P (Table, AllocationCounterSees, ::testing::Values (
    CounterCase { "operatorNewAndDelete", [] { auto p = std::make_unique<int> (1); escape (p.get()); }, true, Frees::some },
    CounterCase { "audioBufferGrowing", []
    {
        auto& b = someBuffer();
        b.setSize (2, 1 << 16, true, false, true);   // more than it holds: a new block, the old one freed
        escape (b.getWritePointer (0));
    }, true, Frees::some, [] { someBuffer().setSize (2, 16); } },
    CounterCase { "audioBufferWithinItsSize", []
    {
        auto& b = someBuffer();
        b.setSize (2, 4, false, false, true);
        escape (b.getWritePointer (0));
    }, false, Frees::none, [] { someBuffer().setSize (2, 16); } },
    CounterCase { "midiBufferGrowing", []
    {
        auto& m = someMidi();
        for (int i = 0; i < 2000; ++i)
            m.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), i);
        escape (&m);
    }, true, Frees::either, [] { someMidi().clear(); someMidi().addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0); } },
    CounterCase { "heapBlockRealloc", []
    {
        someBlock().realloc (1 << 16);
        escape (someBlock().get());
    }, true, Frees::either, [] { someBlock().free(); someBlock().malloc (16); } },
    CounterCase { "callocAndFree", [] { void* p = std::calloc (10, 100); escape (p); std::free (p); }, true, Frees::some },
    CounterCase { "alignedAlloc", [] { void* p = std::aligned_alloc (64, 4096); escape (p); std::free (p); }, true, Frees::some },
    CounterCase { "posixMemalign", []
    {
        void* p = nullptr;
        if (posix_memalign (&p, 64, 4096) == 0)
            escape (p);
        std::free (p);
    }, true, Frees::some },
    CounterCase { "freeOfNull", [] { std::free (nullptr); }, false, Frees::none }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (AllocationCounter, CountsOnlyItsOwnThread)
{
    std::atomic<int> stage { 0 };
    std::thread other ([&]
    {
        while (stage.load() == 0)
            std::this_thread::yield();

        for (int i = 0; i < 100; ++i)
            escape (std::make_unique<std::string> (1000, 'x').get());

        stage = 2;
    });

    std::size_t seen = 0;
    {
        AllocationCounter counter;
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        seen = counter.count();
    }

    other.join();
    EXPECT_EQ (seen, 0u);
}

TEST (AllocationCounter, NestedCounterCountsWhileTheOuterWaits)
{
    AllocationCounter outer;
    {
        AllocationCounter inner;
        escape (std::make_unique<int> (1).get());
        EXPECT_GT (inner.count(), 0u);
    }
    const auto before = outer.count();
    escape (std::make_unique<int> (1).get());
    EXPECT_GT (outer.count(), before);
}

TEST (AllocationCounter, KeepsAModulesAllocationsApart)
{
    // The C++ library stands in for a hosted plug-in: a std::string allocates from inside
    // it (its operator new), a direct malloc from here is ours. (Its operator delete may
    // reach free by a tail call, which makes the free its caller's: frees are not compared.)
    if (AllocationCounter::usesSanitizerHooks())
        GTEST_SKIP() << "under a sanitizer its own operator new stands in for the C++ library's";

    AllocationCounter counter;
    ASSERT_TRUE (counter.countApartModule ("libstdc++"));
    const auto start = counter.count();

    escape (std::make_unique<std::string> (1000, 'x').get());
    EXPECT_GT (counter.moduleCount(), 0u);
    EXPECT_EQ (counter.count(), start);

    void* p = std::malloc (100);
    escape (p);
    const auto freesBefore = counter.frees();
    std::free (p);
    EXPECT_EQ (counter.count(), start + 1);
    EXPECT_EQ (counter.frees(), freesBefore + 1);

    EXPECT_FALSE (counter.countApartModule ("no-such-module-loaded"));
}

} // namespace
} // namespace varnibox::test
