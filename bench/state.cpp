// The processor's state chunk as a host saves and restores it: the effect edition's
// default network with our VST3 test plug-ins in all 24 cells, all 256 mappings set and
// the stored A/B side filled. Each is timed against the floor it cannot beat: JUCE's own
// binary XML (copyXmlToBinary, getXmlFromBinary) of the very document the chunk holds.
// The ratio column is ours over the floor. Goal: ratio <= 1.5 both ways.
// A host that loads or saves this document also has the hosted plug-ins load or save their
// own states, which no network can skip: "ratio_plugins" adds exactly that (each plug-in
// created from its description with its state set, or asked for its state) to the floor.

#include "processor/QuadrixFilter.h"
#include "processor/StateChunk.h"
#include "graph/FilterGraph.h"
#include "tests/support/TestArtefacts.h"

#include "bench/support/Timing.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace
{
using namespace varnibox;

using varnibox::bench::secondsFor;

juce::PluginDescription describeVst3 (QuadrixFilter& filter, const char* path)
{
    for (auto* format : filter.getFormatManager().getFormats())
    {
        if (format->getName() != "VST3")
            continue;

        juce::OwnedArray<juce::PluginDescription> types;
        format->findAllTypesForFile (types, path);

        if (! types.isEmpty())
            return *types.getFirst();
    }

    return {};
}

/** The processor with a full network, and its chunk and document. */
struct Session
{
    Session()
    {
        filter = std::make_unique<QuadrixFilter> (Edition::effect());
        filter->prepareToPlay (48000.0, 512);

        const auto gain  = describeVst3 (*filter, VARNIBOX_ARTEFACT_VbxTestGain_VST3);
        const auto multi = describeVst3 (*filter, VARNIBOX_ARTEFACT_VbxTestMultiParam_VST3);

        if (gain.name.isEmpty() || multi.name.isEmpty())
        {
            error = "the VST3 test plug-ins did not load (build VbxTestGain_VST3 and VbxTestMultiParam_VST3)";
            return;
        }

        auto& doc = filter->getFilterGraph();
        for (int column = 0; column < 6; ++column)
            for (int row = 0; row < 4; ++row)
                if (doc.addPluginToCell ((row + column) % 2 == 0 ? multi : gain, row, column) == nullptr)
                    error = "a test plug-in did not go into its cell";

        // Every mapping names a node and a parameter; nodes 8 to 31 are the cells.
        for (int i = 0; i < 256; ++i)
            filter->setParameterMapping (i, 8 + i % 24, i % 3, false);

        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        filter->getStateChunk().captureInitialStoredSide();

        filter->getStateInformation (chunk);
        juce::String whyNot;
        document = StateChunk::readDocument (chunk.getData(), chunk.getSize(), whyNot);

        if (document == nullptr)
            error = ("the chunk did not read back: " + whyNot).toStdString();
    }

    ~Session()
    {
        filter->releaseResources();
        filter.reset();
    }

    int numNodes() const { return filter->getFilterGraph().getGraph().getNumNodes(); }

    /** The hosted plug-ins in the cells (not the built-in nodes). */
    std::vector<juce::AudioPluginInstance*> hostedPlugins() const
    {
        std::vector<juce::AudioPluginInstance*> found;

        for (auto* node : filter->getFilterGraph().getGraph().getNodes())
            if (auto* p = dynamic_cast<juce::AudioPluginInstance*> (node->getProcessor()))
                if (p->getPluginDescription().pluginFormatName == "VST3")
                    found.push_back (p);

        return found;
    }

    /** Every hosted plug-in the document names, created from its description with its
        saved state set: what loading the document costs the plug-ins themselves. */
    void loadHostedPluginsOfDocument()
    {
        if (auto* graphXml = document->getChildByName ("FILTERGRAPH"))
        {
            for (auto* e : graphXml->getChildWithTagNameIterator ("FILTER"))
            {
                juce::PluginDescription description;

                for (auto* child : e->getChildIterator())
                    if (description.loadFromXml (*child))
                        break;

                if (description.pluginFormatName != "VST3")
                    continue;

                juce::MemoryBlock state;
                if (auto* stateXml = e->getChildByName ("STATE"))
                    state.fromBase64Encoding (stateXml->getAllSubText());

                juce::String error;
                auto instance = filter->getFormatManager().createPluginInstance (description, 48000.0, 512, error);

                if (instance != nullptr)
                    instance->setStateInformation (state.getData(), (int) state.getSize());

                benchmark::DoNotOptimize (instance.get());
            }
        }
    }

    std::unique_ptr<QuadrixFilter> filter;
    juce::MemoryBlock chunk;
    std::unique_ptr<juce::XmlElement> document;
    std::string error;
};

void writeState (benchmark::State& state)
{
    Session s;
    if (! s.error.empty())
    {
        state.SkipWithError (s.error.c_str());
        return;
    }

    juce::MemoryBlock ours, floor, pluginState;
    double oursSeconds = 0.0, floorSeconds = 0.0, pluginSeconds = 0.0;
    const auto hosted = s.hostedPlugins();

    for (auto _ : state)
    {
        oursSeconds  += secondsFor ([&] { s.filter->getStateInformation (ours); });
        floorSeconds += secondsFor ([&] { juce::AudioProcessor::copyXmlToBinary (*s.document, floor); });
        pluginSeconds += secondsFor ([&]
        {
            for (auto* p : hosted)
                p->getStateInformation (pluginState);
        });
        benchmark::DoNotOptimize (ours.getData());
        benchmark::DoNotOptimize (floor.getData());
        benchmark::DoNotOptimize (pluginState.getData());
    }

    state.counters["chunk_kB"] = (double) ours.getSize() / 1024.0;
    state.counters["ours_ms"] = 1000.0 * oursSeconds / (double) state.iterations();
    state.counters["floor_ms"] = 1000.0 * floorSeconds / (double) state.iterations();
    state.counters["ratio"] = oursSeconds / floorSeconds;
    state.counters["plugins_ms"] = 1000.0 * pluginSeconds / (double) state.iterations();
    state.counters["ratio_plugins"] = oursSeconds / (floorSeconds + pluginSeconds);
}

void readState (benchmark::State& state)
{
    Session s;
    if (! s.error.empty())
    {
        state.SkipWithError (s.error.c_str());
        return;
    }

    const auto nodesBefore = s.numNodes();
    double oursSeconds = 0.0, floorSeconds = 0.0, pluginSeconds = 0.0;

    for (auto _ : state)
    {
        oursSeconds += secondsFor ([&] { s.filter->setStateInformation (s.chunk.getData(), (int) s.chunk.getSize()); });
        floorSeconds += secondsFor ([&]
        {
            auto xml = juce::AudioProcessor::getXmlFromBinary (s.chunk.getData(), (int) s.chunk.getSize());
            benchmark::DoNotOptimize (xml.get());
        });
        pluginSeconds += secondsFor ([&] { s.loadHostedPluginsOfDocument(); });
    }

    if (s.numNodes() != nodesBefore)
        state.SkipWithError ("the restore lost nodes");

    state.counters["chunk_kB"] = (double) s.chunk.getSize() / 1024.0;
    state.counters["ours_ms"] = 1000.0 * oursSeconds / (double) state.iterations();
    state.counters["floor_ms"] = 1000.0 * floorSeconds / (double) state.iterations();
    state.counters["ratio"] = oursSeconds / floorSeconds;
    state.counters["plugins_ms"] = 1000.0 * pluginSeconds / (double) state.iterations();
    state.counters["ratio_plugins"] = oursSeconds / (floorSeconds + pluginSeconds);
}

} // namespace

BENCHMARK (writeState)->Unit (benchmark::kMillisecond);
BENCHMARK (readState)->Unit (benchmark::kMillisecond);
