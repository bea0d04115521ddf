// Concurrency: rendering under the callback lock while the message thread edits the graph
// and other threads write send amounts and copy property sets. Run under ThreadSanitizer
// in CI; bounded to about two seconds.

#include "tests/engine/GraphTestProcessors.h"

#include <random>
#include <thread>

namespace varnibox::test
{
namespace
{

// Four threads run together until the deadline. The audio thread renders blocks of 64 or 17
// samples under the callback lock. The parameters thread writes a send amount on a random node and
// requests an update. The copier thread copies every node's properties under the lock. The main
// thread makes random edits, each followed by a rebuild. The test passes if nothing crashes or
// races and both counters exceed 50.
TEST (GraphStress, EditsSendAmountsAndRenderingRunTogether)
{
    GraphRig rig (true);
    // The block size given here, 64, is the longest block the audio thread ever sends.
    rig.prepare (48000.0, 64);

    std::atomic<bool> running { true };
    std::atomic<int> blocksRendered { 0 };
    const juce::Identifier sendAmountId ("sendAmount");

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        midi.ensureSize (1024);
        int block = 0;

        while (running.load())
        {
            // Every third block is 17 samples long, so rendering keeps alternating between the
            // prepared length and a shorter one.
            const int n = (++block % 3 == 0) ? 17 : 64;
            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, n);
            // Only channel 0 gets the ramp; channel 1 keeps whatever the graph left in it from the
            // previous block.
            for (int i = 0; i < n; ++i)
                view.setSample (0, i, (float) (i + 1) / 8.0f);

            midi.clear();
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);

            {
                const juce::ScopedLock sl (rig.graph.getCallbackLock());
                rig.graph.processBlock (view, midi);
            }

            ++blocksRendered;
            // These short sleeps in every thread leave gaps in which the other threads can take
            // the callback lock.
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    std::thread parameters ([&]
    {
        std::mt19937 rng (7);

        while (running.load())
        {
            {
                // As host automation does: find the node by position under the callback
                // lock, and write its send amount as one access.
                const juce::ScopedLock sl (rig.graph.getCallbackLock());
                const int numNodes = rig.graph.getNumNodes();
                // The check keeps the modulo below from dividing by zero. The rig's four I/O nodes
                // normally keep the count above zero.
                if (numNodes > 0)
                    rig.graph.getNodes().getObjectPointerUnchecked ((int) (rng() % (unsigned) numNodes))
                        ->properties.set (sendAmountId, (double) (rng() % 5) / 4.0);
            }

            // Requests an asynchronous update, which the main thread's next rebuild() applies.
            rig.graph.triggerAsyncUpdate();
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });

    std::thread copier ([&]
    {
        while (running.load())
        {
            {
                const juce::ScopedLock sl (rig.graph.getCallbackLock());
                for (auto* n : rig.graph.getNodes())
                    (void) n->properties.getCopy();
            }
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });

    // The message thread: random edits, each followed by the rebuild the message loop would run.
    std::mt19937 rng (11);
    std::vector<NodeID> added;
    // A 1.5 second window for edits, measured on the millisecond counter.
    const auto deadline = juce::Time::getMillisecondCounter() + 1500;
    int edits = 0;

    while (juce::Time::getMillisecondCounter() < deadline)
    {
        // Only reached when added is non-empty, because the switch picks case 0 whenever the list
        // is empty.
        const auto pick = [&] { return added[(size_t) (rng() % added.size())]; };

        // With no test node yet, the only choice is adding one. Otherwise each of six edits is
        // equally likely, and the default branch covers value 5.
        switch (added.empty() ? 0 : rng() % 6)
        {
            case 0:
            {
                TestProcessorOptions o;
                // Latency of 0, 16 or 32 samples, so edits keep changing what the graph has to
                // compensate.
                o.latency = (int) (rng() % 3) * 16;
                o.acceptsMidi = o.producesMidi = (rng() % 2) == 0;
                NodeID id;
                rig.add (o, &id);
                added.push_back (id);
                rig.connect (rig.audioIn, 0, id, 0, 0.5f);
                // Connects a random output channel of the node to a random channel of the audio
                // output.
                rig.connect (id, (int) (rng() % 2), rig.audioOut, (int) (rng() % 2));
                break;
            }
            case 1:
            {
                const auto id = pick();
                rig.graph.removeNode (id);
                // The id was taken from added, so find always locates it here.
                added.erase (std::find (added.begin(), added.end(), id));
                break;
            }
            case 2:
                // Both ends may pick the same node. The result of connect is ignored, and the gain
                // is -1, 0 or 1.
                rig.connect (pick(), (int) (rng() % 2), pick(), (int) (rng() % 2), (float) (rng() % 3) - 1.0f);
                break;
            case 3:
                rig.graph.disconnectNode (pick());
                break;
            case 4:
                // Every id in added is still in the graph, because removal also erases it from the
                // list.
                rig.graph.getNodeForId (pick())->setBypassed ((rng() % 2) == 0);
                break;
            default:
                rig.connect (rig.midiIn, Graph::midiChannelIndex, pick(), Graph::midiChannelIndex);
                break;
        }

        ++edits;
        rig.rebuild();
        std::this_thread::sleep_for (std::chrono::microseconds (300));
    }

    // Stops and joins every thread first. The final rebuild then applies any update the parameters
    // thread requested after the loop's last rebuild.
    running = false;
    audio.join();
    parameters.join();
    copier.join();
    rig.rebuild();

    EXPECT_GT (edits, 50);
    EXPECT_GT (blocksRendered.load(), 50);
}

} // namespace
} // namespace varnibox::test
