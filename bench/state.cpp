// Saving and restoring the whole network as a state chunk: the default matrix with a
// plug-in in each of the 24 cells, each with a 16 KB state. The ratio column compares
// a save (or restore) with the floor it cannot beat: base64-encoding the 24 states alone.

#include "tests/support/ProcessorStub.h"
#include "graph/FilterGraph.h"

#include <benchmark/benchmark.h>

namespace
{
    using namespace varnibox;

    constexpr int stateBytes = 16 * 1024;

    class StatefulPlugin final : public varnibox::test::ProcessorStub<juce::AudioPluginInstance>
    {
    public:
        explicit StatefulPlugin (int seed)
            : ProcessorStub (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo())
                                                          .withOutput ("Out", juce::AudioChannelSet::stereo()))
        {
            state.setSize (stateBytes);
            juce::Random r (seed);
            for (size_t i = 0; i < state.getSize(); ++i)
                state[i] = (char) r.nextInt (256);
        }

        void fillInPluginDescription (juce::PluginDescription& d) const override
        {
            d.name = "Stateful";
            d.pluginFormatName = "Bench";
            d.fileOrIdentifier = "/bin/sh";   // any file that exists
            d.uniqueId = 42;
        }

        const juce::String getName() const override                       { return "Stateful"; }
        void prepareToPlay (double, int) override                         {}
        void releaseResources() override                                  {}
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
        void getStateInformation (juce::MemoryBlock& m) override          { m = state; }
        void setStateInformation (const void* d, int n) override          { state.replaceAll (d, (size_t) n); }

        juce::MemoryBlock state;
    };

    class BenchFormat final : public juce::AudioPluginFormat
    {
    public:
        juce::String getName() const override { return "Bench"; }
        void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
        bool fileMightContainThisPluginType (const juce::String&) override             { return true; }
        juce::String getNameOfPluginFromIdentifier (const juce::String& f) override    { return f; }
        bool pluginNeedsRescanning (const juce::PluginDescription&) override            { return false; }
        bool doesPluginStillExist (const juce::PluginDescription&) override             { return true; }
        bool canScanForPlugins() const override                                         { return false; }
        bool isTrivialToScan() const override                                           { return true; }
        juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
        juce::FileSearchPath getDefaultLocationsToSearch() override                     { return {}; }
        bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }
        void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override
        {
            callback (std::make_unique<StatefulPlugin> (seed++), {});
        }
        int seed = 1;
    };

    struct Network
    {
        Network()
        {
            formats.addFormat (new BenchFormat());
            doc = std::make_unique<FilterGraph> (graph, formats, known, Edition::effect(), nullptr);
            doc->createDefaultGraph();

            for (int c = 0; c < 6; ++c)
                for (int r = 0; r < 4; ++r)
                    doc->insertNodeIntoCell (std::make_unique<StatefulPlugin> (r * 6 + c), {}, r, c, nullptr);
        }

        ~Network() { doc.reset(); }

        double encodeStatesOnly()
        {
            const auto start = juce::Time::getHighResolutionTicks();
            size_t total = 0;
            for (auto* n : graph.getNodes())
            {
                juce::MemoryBlock m;
                n->getProcessor()->getStateInformation (m);
                total += (size_t) m.toBase64Encoding().length();
            }
            benchmark::DoNotOptimize (total);
            return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start);
        }

        juce::AudioPluginFormatManager formats;
        juce::KnownPluginList known;
        AudioProcessorGraph graph;
        std::unique_ptr<FilterGraph> doc;
    };

    double secondsFor (const std::function<void()>& f)
    {
        const auto start = juce::Time::getHighResolutionTicks();
        f();
        return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start);
    }

    void saveNetwork (benchmark::State& state)
    {
        Network net;
        juce::MemoryBlock chunk;
        double ours = 0.0, floor = 0.0;

        for (auto _ : state)
        {
            ours += secondsFor ([&] { juce::AudioProcessor::copyXmlToBinary (*net.doc->createXml(), chunk); });
            floor += net.encodeStatesOnly();
        }

        state.counters["chunk_bytes"] = (double) chunk.getSize();
        state.counters["ratio"] = ours / floor;
    }

    void restoreNetwork (benchmark::State& state)
    {
        Network net;
        juce::MemoryBlock chunk;
        juce::AudioProcessor::copyXmlToBinary (*net.doc->createXml(), chunk);
        double ours = 0.0, floor = 0.0;

        for (auto _ : state)
        {
            ours += secondsFor ([&]
            {
                if (auto xml = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), (int) chunk.getSize()))
                    net.doc->restoreFromXml (*xml);
            });
            floor += net.encodeStatesOnly();
        }

        if (net.graph.getNumNodes() != 31)
            state.SkipWithError ("the restore lost nodes");

        state.counters["chunk_bytes"] = (double) chunk.getSize();
        state.counters["ratio"] = ours / floor;
    }
}

BENCHMARK (saveNetwork)->Unit (benchmark::kMillisecond);
BENCHMARK (restoreNetwork)->Unit (benchmark::kMillisecond);
