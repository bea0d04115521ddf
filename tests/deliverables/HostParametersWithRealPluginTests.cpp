// A Debian VST2 reverb in a cell of the processor's network, one of its parameters and its
// send amount mapped to host parameters, automated block by block while rendering, and
// still mapped and automatable after the session is saved and restored; and our own VST3
// test plug-in's level driven through a host parameter, checked sample by sample.

#include "processor/MappedAudioParameterFloat.h"
#include "base/ProcessStores.h"
#include "processor/QuadrixFilter.h"
#include "graph/FilterGraph.h"
#include "graph/ScopedSigPipeBlock.h"
#include "tests/support/PluginHosting.h"
#include "tests/support/TestArtefacts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace varnibox::test
{
namespace
{

const char* const reverbPath = "/usr/lib/lxvst/DragonflyRoomReverb-vst.so";

juce::PluginDescription describe (QuadrixFilter& filter, const juce::String& formatName, const juce::String& path)
{
    return describePlugin (filter.getFormatManager(), formatName, path);
}

struct HostView final : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override { changes.push_back ({ index, value }); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    std::vector<std::pair<int, float>> changes;
};

class HostParametersWithRealPlugin : public ::testing::Test
{
protected:
    void TearDown() override { ProcessStores::resetForTests(); }
};

TEST_F (HostParametersWithRealPlugin, AutomatesAMappedVst2ParameterAndItsSendAmount)
{
    ASSERT_TRUE (juce::File (reverbPath).existsAsFile()) << "dragonfly-reverb-vst is not installed";

    QuadrixFilter filter (Edition::effect());
    HostView host;
    filter.addListener (&host);

    const auto description = describe (filter, "VST", reverbPath);
    ASSERT_FALSE (description.name.isEmpty());

    auto reverb = filter.getFilterGraph().addPluginToCell (description, 1, 0);
    ASSERT_NE (reverb, nullptr);
    auto* plugin = reverb->getProcessor();
    const auto& params = plugin->getParameters();
    ASSERT_GT (params.size(), 2);
    const int position = filter.getNodes().indexOf (reverb.get()) + 1;
    constexpr int mapped = 2;    // a level parameter of the reverb, 1-based number 3

    filter.setParameterMapping (5, position, mapped, true);
    filter.setParameterMapping (6, position, params.size() + 1, true);
    auto& level = *filter.getHostParameter (5);
    auto& dryWet = *filter.getHostParameter (6);
    auto* target = params[mapped - 1];

    const auto suffix = " (" + juce::String (position) + ": " + plugin->getName() + ")";
    EXPECT_EQ (level.getName (128), target->getName (50) + suffix);
    EXPECT_EQ (dryWet.getName (128), "Dry/Wet" + suffix);
    EXPECT_EQ (level.getText (0.25f, 16), target->getText (0.25f, 16));
    EXPECT_EQ (dryWet.getText (0.25f, 16), "0.250");

    constexpr int blockSize = 256, numBlocks = 16;
    filter.prepareToPlay (48000.0, blockSize);
    pumpMessages (30);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    for (int b = 0; b < numBlocks; ++b)
    {
        const float v = 0.1f + 0.05f * (float) b;
        level.setValueNotifyingHost (v);                         // the host's automation, before the block
        EXPECT_NEAR (target->getValue(), v, 1.0e-3f) << "block " << b;

        for (int i = 0; i < blockSize; ++i)
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample (ch, i, 0.3f * (float) std::sin (0.03 * (b * blockSize + i) + ch));
        filter.processBlock (buffer, midi);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i)));
    }

    // The plug-in's own change reaches the host once, through the mapped parameter.
    host.changes.clear();
    target->setValueNotifyingHost (0.8f);
    ASSERT_EQ (host.changes.size(), 1u);
    EXPECT_EQ (host.changes[0].first, 5);
    EXPECT_NEAR (host.changes[0].second, 0.8f, 1.0e-3f);
    EXPECT_NEAR (target->getValue(), 0.8f, 1.0e-3f);

    // The send amount is automated too, and the rebuilt network keeps rendering.
    dryWet.setValueNotifyingHost (0.25f);
    EXPECT_DOUBLE_EQ ((double) reverb->properties["sendAmount"], 0.25);
    pumpMessages (30);
    filter.processBlock (buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i)));

    filter.releaseResources();
    filter.removeListener (&host);

    // The host saves the session and loads it into a fresh instance.
    juce::MemoryBlock chunk;
    filter.getStateInformation (chunk);
    const auto savedValue = target->getValue();

    QuadrixFilter restored (Edition::effect());
    restored.setStateInformation (chunk.getData(), (int) chunk.getSize());

    const auto m = restored.getParameterMapping (5);
    EXPECT_EQ (m.node, position);
    EXPECT_EQ (m.param, mapped);
    ASSERT_GE (m.node, 1);
    auto restoredReverb = restored.getNode (m.node - 1);
    ASSERT_NE (restoredReverb, nullptr);
    auto* restoredPlugin = restoredReverb->getProcessor();
    EXPECT_EQ (restoredPlugin->getName(), plugin->getName());
    EXPECT_EQ (restored.getHostParameter (5)->getName (128),
               target->getName (50) + " (" + juce::String (m.node) + ": " + plugin->getName() + ")");
    EXPECT_EQ (restored.getParameterMapping (6).param, params.size() + 1);

    auto* restoredTarget = restoredPlugin->getParameters()[mapped - 1];
    EXPECT_NEAR (restoredTarget->getValue(), savedValue, 1.0e-3f);
    restored.getHostParameter (5)->setValueNotifyingHost (0.35f);
    EXPECT_NEAR (restoredTarget->getValue(), 0.35f, 1.0e-3f);
}

// The test plug-in scales its cell's band by its "Level". The network's output is the other
// bands plus level x that band, so renders at levels 0, 0.5 and 1, each set through the
// mapped host parameter, must lie on one line, sample by sample.
TEST_F (HostParametersWithRealPlugin, AHostParameterDrivesAVst3PlugInsLevel)
{
    QuadrixFilter filter (Edition::effect());
    const auto description = describe (filter, "VST3", VARNIBOX_ARTEFACT_VbxTestMultiParam_VST3);
    ASSERT_FALSE (description.name.isEmpty());

    auto node = filter.getFilterGraph().addPluginToCell (description, 0, 2);
    ASSERT_NE (node, nullptr);
    auto* level = node->getProcessor()->getParameters()[0];
    ASSERT_EQ (level->getName (16), "Level");

    filter.setParameterMapping (0, filter.getNodes().indexOf (node.get()) + 1, 1, true);
    auto& host = *filter.getHostParameter (0);
    EXPECT_TRUE (host.getName (128).startsWith ("Level (")) << host.getName (128);

    constexpr int blockSize = 128, numBlocks = 12;
    juce::AudioBuffer<float> input (2, blockSize * numBlocks);
    for (int i = 0; i < input.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            input.setSample (ch, i, 0.4f * (float) std::sin (0.02 * i * (ch + 1)) + 0.2f * (float) std::sin (0.7 * i));

    auto renderAt = [&] (float value)
    {
        host.setValueNotifyingHost (value);
        EXPECT_NEAR (level->getValue(), value, 1.0e-6f);

        filter.prepareToPlay (48000.0, blockSize);
        pumpMessages (20);
        auto out = input;
        juce::MidiBuffer midi;
        for (int b = 0; b < numBlocks; ++b)
        {
            juce::AudioBuffer<float> block (out.getArrayOfWritePointers(), 2, b * blockSize, blockSize);
            filter.processBlock (block, midi);
        }
        filter.releaseResources();
        return out;
    };

    const auto silent = renderAt (0.0f), half = renderAt (0.5f), full = renderAt (1.0f);
    double bandEnergy = 0.0;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
        {
            const float band = full.getSample (ch, i) - silent.getSample (ch, i);
            ASSERT_NEAR (half.getSample (ch, i) - silent.getSample (ch, i), 0.5f * band, 1.0e-5f) << ch << ", " << i;
            bandEnergy += std::abs (band);
        }

    EXPECT_GT (bandEnergy, 1.0) << "the plug-in's band reaches the output";
}

/** The saved value of the first parameter of the network's VbxTestMultiParam, read from a
    VST3 host's save of the VST3 build: its node's state, loaded into an instance of its own. */
float savedLevelIn (const juce::MemoryBlock& hostState)
{
    auto head = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    auto* component = head != nullptr ? head->getChildByName ("IComponent") : nullptr;
    juce::MemoryBlock componentState;

    if (component == nullptr || ! componentState.fromBase64Encoding (component->getAllSubText()))
    {
        ADD_FAILURE() << "no component state in the host's save";
        return -1.0f;
    }

    auto chunk = juce::AudioProcessor::getXmlFromBinary (componentState.getData(), (int) componentState.getSize());
    auto* network = chunk != nullptr ? chunk->getChildByName ("FILTERGRAPH") : nullptr;

    if (network != nullptr)
    {
        for (auto* filter : network->getChildWithTagNameIterator ("FILTER"))
        {
            auto* plugin = filter->getChildByName ("PLUGIN");
            auto* state = filter->getChildByName ("STATE");

            if (plugin == nullptr || state == nullptr || plugin->getStringAttribute ("name") != "VbxTestMultiParam")
                continue;

            juce::MemoryBlock nodeState;
            auto own = loadPlugin ("VST3", VARNIBOX_ARTEFACT_VbxTestMultiParam_VST3, 48000.0, 256);

            if (own == nullptr || ! nodeState.fromBase64Encoding (state->getAllSubText()))
                break;

            own->setStateInformation (nodeState.getData(), (int) nodeState.getSize());
            return own->getParameters()[0]->getValue();
        }
    }

    ADD_FAILURE() << "no VbxTestMultiParam in the saved network";
    return -1.0f;
}

// A host saves a session of the VST3 build with host parameter 1 mapped onto a plug-in's
// parameter and opens it in a fresh instance. It learns the restored values through the
// edit controller, which keeps copies of its own: parameter 1 must read what the plug-in
// came back with, or host control, automation and plug-in disagree and the next touch jumps.
TEST_F (HostParametersWithRealPlugin, AVst3RestoreReportsTheMappedPlugInsValueThroughTheEditController)
{
    // No host reaches the map's lists: the mapping is made here and handed in as a state.
    juce::MemoryBlock mappedChunk;
    {
        QuadrixFilter source (Edition::effect());
        const auto description = describe (source, "VST3", VARNIBOX_ARTEFACT_VbxTestMultiParam_VST3);
        ASSERT_FALSE (description.name.isEmpty());
        auto node = source.getFilterGraph().addPluginToCell (description, 0, 2);
        ASSERT_NE (node, nullptr);
        ASSERT_EQ (node->getProcessor()->getParameters()[0]->getName (16), "Level");
        source.setParameterMapping (0, source.getNodes().indexOf (node.get()) + 1, 1, true);
        source.getStateInformation (mappedChunk);
    }

    auto first = loadPlugin ("VST3", VARNIBOX_ARTEFACT_Varnibox_VST3, 48000.0, 256);
    ASSERT_NE (first, nullptr);
    const auto mapped = vst3HostState (mappedChunk);
    first->setStateInformation (mapped.getData(), (int) mapped.getSize());

    // The host moves parameter 1, then saves the session.
    constexpr float hostValue = 0.25f;
    auto* firstParam = first->getParameters()[0];
    firstParam->setValueNotifyingHost (hostValue);
    juce::MemoryBlock session;
    first->getStateInformation (session);
    EXPECT_NEAR (firstParam->getValue(), hostValue, 1.0e-6f);

    const float saved = savedLevelIn (session);
    EXPECT_NEAR (saved, hostValue, 1.0e-3f) << "the host's change reached the mapped plug-in";
    first.reset();

    // The session is opened again.
    auto second = loadPlugin ("VST3", VARNIBOX_ARTEFACT_Varnibox_VST3, 48000.0, 256);
    ASSERT_NE (second, nullptr);
    second->setStateInformation (session.getData(), (int) session.getSize());

    EXPECT_NEAR (second->getParameters()[0]->getValue(), saved, 1.0e-6f);

    // The restored instance saves the same value for the plug-in: nothing was sent back to it.
    juce::MemoryBlock again;
    second->getStateInformation (again);
    EXPECT_NEAR (savedLevelIn (again), saved, 1.0e-6f);
}

} // namespace
} // namespace varnibox::test
