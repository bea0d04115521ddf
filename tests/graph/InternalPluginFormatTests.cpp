/*
 * Checks the built-in plugin format as a plugin format manager sees it: the seven descriptions it
 * lists and their order, creation by name regardless of case, and the error given for unknown
 * names on the synchronous and asynchronous paths. It also checks name lookup and the methods that
 * keep the format from ever being scanned or marked stale. The second half builds an input,
 * crossover and output graph through the same format. It then checks that bypassing the crossover
 * node splits each input side evenly over its four outputs, and that the four outputs of each side
 * always add back up to the input.
 */
#include <gtest/gtest.h>

#include "engine/AudioProcessorGraph.h"
#include "graph/BypassPlugin.h"
#include "graph/CrossoverFilter.h"
#include "graph/InternalPluginFormat.h"
#include "graph/VolPanAndMutePlugin.h"

#include "CrossoverTestRig.h"

namespace varnibox
{
namespace
{

using IOProcessor = AudioProcessorGraph::AudioGraphIOProcessor;

/** A format manager holding only the built-in format, as the processor registers it. */
class InternalFormat : public ::testing::Test
{
protected:
    // The manager takes ownership of the format, so the fixture keeps only a raw pointer to it,
    // for calls that go straight to the format.
    InternalFormat() { manager.addFormat (format = new InternalPluginFormat()); }

    // Goes through the manager, not the format, so the test also covers how the manager picks a
    // format by the description's format name. A null result with the reason in `error` is a valid
    // outcome that callers check.
    std::unique_ptr<juce::AudioPluginInstance> create (const juce::String& name, juce::String& error)
    {
        juce::PluginDescription d;
        d.name = name;
        // This must match the format's getName(), or the manager finds no format for the
        // description.
        d.pluginFormatName = "Internal";
        return manager.createPluginInstance (d, 44100.0, 512, error);
    }

    juce::AudioPluginFormatManager manager;
    InternalPluginFormat* format = nullptr;   // owned by the manager
};

// The order checked here is the order the format creates its descriptions in, so inserting a new
// built-in anywhere but the end breaks the index-based expectations below.
TEST_F (InternalFormat, ListsTheSevenBuiltInsInCreatorOrder)
{
    EXPECT_EQ (format->getName(), "Internal");

    const juce::StringArray expected { "Audio Input", "MIDI Input", "Audio Output", "MIDI Output",
                                       "Crossover", "BypassPlugin", "VolPanAndMutePlugin" };
    const auto& descriptions = format->getDescriptions();
    ASSERT_EQ ((int) descriptions.size(), expected.size());

    for (int i = 0; i < expected.size(); ++i)
    {
        const auto& d = descriptions[(size_t) i];
        EXPECT_EQ (d.name, expected[i]);
        EXPECT_EQ (d.pluginFormatName, "Internal") << d.name;
        EXPECT_EQ (d.manufacturerName, "JUCE") << d.name;
        // The unique ID is the name's JUCE string hash. Renaming a built-in therefore changes its
        // ID.
        EXPECT_EQ (d.uniqueId, expected[i].hashCode()) << d.name;
        // The first four entries are the graph I/O nodes, which have their own version and
        // category. The last three are effects that report the same values as a hosted plugin's
        // description.
        EXPECT_EQ (d.version, i < 4 ? "1.0" : "1.2.3") << d.name;
        EXPECT_EQ (d.category, i < 4 ? "I/O devices" : "Effect") << d.name;
    }
}

TEST_F (InternalFormat, CreatesEachBuiltInByNameIgnoringCase)
{
    // The names are written in mixed case on purpose, to show the lookup ignores case.
    const std::pair<const char*, IOProcessor::IODeviceType> ioNodes[] = {
        { "audio input", IOProcessor::audioInputNode },   { "MIDI INPUT", IOProcessor::midiInputNode },
        { "Audio Output", IOProcessor::audioOutputNode }, { "midi output", IOProcessor::midiOutputNode } };

    for (const auto& [name, type] : ioNodes)
    {
        juce::String error;
        const auto instance = create (name, error);
        const auto* io = dynamic_cast<IOProcessor*> (instance.get());
        ASSERT_NE (io, nullptr) << name << ": " << error;
        EXPECT_EQ (io->getType(), type) << name;
        // The node keeps its canonical name, so only a case-insensitive comparison with the
        // requested spelling holds.
        EXPECT_TRUE (io->getName().equalsIgnoreCase (name));
        EXPECT_TRUE (error.isEmpty());
    }

    juce::String error;
    // Each instance is a temporary that is destroyed at the end of its statement. Only its dynamic
    // type is checked.
    EXPECT_NE (dynamic_cast<CrossoverFilter*> (create ("crossover", error).get()), nullptr);
    EXPECT_NE (dynamic_cast<BypassPlugin*> (create ("BYPASSPLUGIN", error).get()), nullptr);
    EXPECT_NE (dynamic_cast<VolPanAndMutePlugin*> (create ("VolPanAndMutePlugin", error).get()), nullptr);
    EXPECT_TRUE (error.isEmpty());
}

TEST_F (InternalFormat, AnUnknownNameGivesNoProcessorAndAnError)
{
    juce::String error;
    EXPECT_EQ (create ("nope", error), nullptr);
    EXPECT_EQ (error, "Invalid internal plugin name");

    // The asynchronous path reports the same, through the callback.
    bool called = false;
    juce::PluginDescription d;
    d.name = "Crossover2";
    d.pluginFormatName = "Internal";
    // The name differs from a built-in only by a suffix, so matching must be on the whole name.
    format->createPluginInstance (d, 48000.0, 256, [&] (std::unique_ptr<juce::AudioPluginInstance> p, const juce::String& e)
    {
        called = true;
        EXPECT_EQ (p, nullptr);
        EXPECT_EQ (e, "Invalid internal plugin name");
    });
    // The callback must run before createPluginInstance returns. A callback deferred to the
    // message loop would fail here.
    EXPECT_TRUE (called);   // before returning
}

TEST_F (InternalFormat, FindsDescriptionsByNameIgnoringCase)
{
    EXPECT_EQ (format->findInternalDescription ("volpanandmuteplugin").name, "VolPanAndMutePlugin");
    // The crossover's description reports eight output channels, two per band pair.
    EXPECT_EQ (format->findInternalDescription ("CROSSOVER").numOutputChannels, 8);

    // An unknown name yields a default-constructed description, not an error. Callers tell it
    // apart by its empty name and format name and its zero ID.
    const auto missing = format->findInternalDescription ("x");
    EXPECT_TRUE (missing.name.isEmpty());
    EXPECT_TRUE (missing.pluginFormatName.isEmpty());
    EXPECT_EQ (missing.uniqueId, 0);
}

TEST_F (InternalFormat, NeverScansOrGoesStale)
{
    juce::OwnedArray<juce::PluginDescription> found;
    // Even the name of a real built-in gives no types, because the built-ins come only from the
    // format's own list and never from a file.
    format->findAllTypesForFile (found, "Crossover");
    EXPECT_TRUE (found.isEmpty());

    const auto d = format->findInternalDescription ("Crossover");
    EXPECT_FALSE (format->canScanForPlugins());
    EXPECT_TRUE (format->isTrivialToScan());
    EXPECT_TRUE (format->fileMightContainThisPluginType ("anything"));
    EXPECT_EQ (format->getNameOfPluginFromIdentifier ("Crossover"), "Crossover");
    EXPECT_FALSE (format->pluginNeedsRescanning (d));
    EXPECT_TRUE (format->doesPluginStillExist (d));
    EXPECT_FALSE (format->requiresUnblockedMessageThreadDuringCreation (d));
    EXPECT_TRUE (format->searchPathsForPlugins (juce::FileSearchPath ("/tmp"), true, false).isEmpty());
    EXPECT_EQ (format->getDefaultLocationsToSearch().getNumPaths(), 0);
}

//==============================================================================
struct EightChannelGraph : AudioProcessorGraph
{
    // The output bus has eight discrete channels so that each of the crossover's eight outputs can
    // reach its own graph output.
    EightChannelGraph()
        : AudioProcessorGraph (BusesProperties()
                                   .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                   .withOutput ("Output", juce::AudioChannelSet::discreteChannels (8), true)) {}
};

/** A graph with stereo in and eight channels out: input -> crossover -> output, every
    crossover channel on its own output channel. */
class CrossoverInGraph : public InternalFormat
{
protected:
    void SetUp() override
    {
        juce::String error;
        const auto in = graph.addNode (create ("Audio Input", error));
        crossoverNode = graph.addNode (create ("Crossover", error));
        const auto out = graph.addNode (create ("Audio Output", error));
        ASSERT_TRUE (in != nullptr && crossoverNode != nullptr && out != nullptr) << error;

        // Input channels 0 and 1 feed the crossover's channels 0 and 1, the left and right sides.
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_TRUE (graph.addConnection ({ { in->nodeID, ch }, { crossoverNode->nodeID, ch } }));
        // Crossover channel n goes to output channel n, so the output buffer shows the crossover's
        // outputs unchanged.
        for (int ch = 0; ch < 8; ++ch)
            ASSERT_TRUE (graph.addConnection ({ { crossoverNode->nodeID, ch }, { out->nodeID, ch } }));

        // Called only after all connections are made, so the graph is prepared with the finished
        // routing.
        graph.prepareToPlay (48000.0, 512);
    }

    void TearDown() override { graph.releaseResources(); }

    EightChannelGraph graph;
    AudioProcessorGraph::Node::Ptr crossoverNode;
};

// When bypassed, every output channel ch carries a quarter of input channel ch % 2. For example,
// channel 5 gets 0.25 times the right input, so the four right channels 1, 3, 5 and 7 still add up
// to the whole right input.
TEST_F (CrossoverInGraph, ABypassedNodeGivesEveryPairAQuarterOfTheInput)
{
    crossoverNode->setBypassed (true);

    auto buffer = test::makeNoise<float> (512);
    // A copy of the noise is kept, because processBlock overwrites the buffer in place.
    const juce::AudioBuffer<float> input (buffer);
    juce::MidiBuffer midi;
    graph.processBlock (buffer, midi);

    for (int ch = 0; ch < 8; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_FLOAT_EQ (buffer.getSample (ch, i), 0.25f * input.getSample (ch % 2, i)) << "channel " << ch << ", sample " << i;
}

TEST_F (CrossoverInGraph, ThePairsSumBackToTheInputWhetherBypassedOrNot)
{
    for (const bool bypassed : { false, true })
    {
        crossoverNode->setBypassed (bypassed);

        auto buffer = test::makeNoise<float> (512, bypassed ? 5 : 6);
        const juce::AudioBuffer<float> input (buffer);
        juce::MidiBuffer midi;
        graph.processBlock (buffer, midi);

        // Each of channels 2 to 7 must carry real signal. Otherwise channels 0 and 1 alone could
        // pass the sum check below.
        for (int ch = 2; ch < 8; ++ch)
            EXPECT_GT (buffer.getMagnitude (ch, 0, 512), 0.05f) << "channel " << ch << " carries nothing";

        // Side 0 adds channels 0, 2, 4 and 6, and side 1 adds channels 1, 3, 5 and 7. Each sum
        // must match its input to within 1e-6, both when the crossover is splitting and when it is
        // bypassed.
        for (int side = 0; side < 2; ++side)
            for (int i = 0; i < 512; ++i)
                ASSERT_NEAR (buffer.getSample (side, i) + buffer.getSample (side + 2, i) + buffer.getSample (side + 4, i)
                                 + buffer.getSample (side + 6, i),
                             input.getSample (side, i), 1.0e-6)
                    << (bypassed ? "bypassed" : "splitting") << ", side " << side << ", sample " << i;
    }
}

} // namespace
} // namespace varnibox
