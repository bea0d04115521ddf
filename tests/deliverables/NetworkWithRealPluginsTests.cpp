// Real plug-ins in the processor's network: a Debian VST2 reverb and our own VST3 gain
// put into cells, the network saved as graph XML and restored into a fresh processor.

#include "base/ProcessStores.h"
#include "processor/QuadrixFilter.h"
#include "graph/FilterGraph.h"
#include "graph/ScopedSigPipeBlock.h"
#include "tests/support/PluginHosting.h"
#include "tests/support/TestArtefacts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace varnibox::test
{
namespace
{

// The render is numBlocks blocks of blockSize samples: 24 × 256 = 6144 samples, 128 ms at 48 kHz.
constexpr double sampleRateHz = 48000.0;
constexpr int blockSize = 256;
constexpr int numBlocks = 24;

// The test asserts this file exists before anything else, so a missing reverb fails with a plain
// message rather than an empty description.
const char* const reverbPath = "/usr/lib/lxvst/DragonflyRoomReverb-vst.so";

// The description comes from the processor's own format manager, the one addPluginToCell
// instantiates through.
juce::PluginDescription describe (QuadrixFilter& filter, const juce::String& formatName, const juce::String& path)
{
    return describePlugin (filter.getFormatManager(), formatName, path);
}

// The left channel is 220 Hz at 0.4 and the right is 660 Hz at 0.3, offset by 0.5 rad, over the
// whole render length.
juce::AudioBuffer<float> makeInput()
{
    juce::AudioBuffer<float> b (2, blockSize * numBlocks);
    b.clear();

    for (int i = 0; i < b.getNumSamples(); ++i)
    {
        b.setSample (0, i, 0.4f * (float) std::sin (juce::MathConstants<double>::twoPi * 220.0 * i / sampleRateHz));
        b.setSample (1, i, 0.3f * (float) std::sin (juce::MathConstants<double>::twoPi * 660.0 * i / sampleRateHz + 0.5));
    }

    b.setSample (0, 10, 1.0f);    // an impulse, so the reverb's tail shows in both channels
    return b;
}

// Each call prepares, renders and releases, so two calls on equally restored networks start from
// the same state; it returns the processed copy and leaves the input untouched.
juce::AudioBuffer<float> renderNetwork (QuadrixFilter& filter, const juce::AudioBuffer<float>& input)
{
    // The reverb seeds its modulation from the C library's shared generator when it is
    // activated: two renders sound alike only from the same seed.
    std::srand (1);
    filter.prepareToPlay (sampleRateHz, blockSize);
    pumpMessages (30);    // the rebuild queued by the edits runs on the message thread

    auto out = input;
    juce::MidiBuffer midi;

    for (int b = 0; b < numBlocks; ++b)
    {
        // This buffer refers to out's own channel memory from sample b × 256, so processBlock
        // writes the network's output straight into out.
        juce::AudioBuffer<float> block (out.getArrayOfWritePointers(), 2, b * blockSize, blockSize);
        filter.processBlock (block, midi);
        // Whatever the network leaves in the MIDI buffer is cleared so that it does not reach the
        // next block.
        midi.clear();
    }

    filter.releaseResources();
    return out;
}

class NetworkWithRealPlugins : public ::testing::Test
{
protected:
    void TearDown() override
    {
        ProcessStores::resetForTests();
    }
};

TEST_F (NetworkWithRealPlugins, SoundsTheSameAfterItsGraphXmlIsRestoredIntoAFreshProcessor)
{
    ASSERT_TRUE (juce::File (reverbPath).existsAsFile()) << "dragonfly-reverb-vst is not installed";

    // These values are captured inside the scope below and outlive the first processor, which is
    // destroyed before the restored one is made.
    const auto input = makeInput();
    juce::String savedText;
    juce::AudioBuffer<float> first;
    float savedGain = 0.0f;
    std::vector<float> savedReverbValues;

    {
        QuadrixFilter filter (Edition::effect());
        auto& doc = filter.getFilterGraph();

        const auto reverbDescription = describe (filter, "VST", reverbPath);
        const auto gainDescription = describe (filter, "VST3", VARNIBOX_ARTEFACT_VbxTestGain_VST3);
        ASSERT_FALSE (reverbDescription.name.isEmpty());
        ASSERT_FALSE (gainDescription.name.isEmpty());

        auto reverb = doc.addPluginToCell (reverbDescription, 1, 0);
        auto gain = doc.addPluginToCell (gainDescription, 2, 5);
        ASSERT_NE (reverb, nullptr);
        ASSERT_NE (gain, nullptr);
        // Each cell must report the node id of the plug-in just put into it.
        EXPECT_EQ (doc.getCellNodeId (1, 0), reverb->nodeID);
        EXPECT_EQ (doc.getCellNodeId (2, 5), gain->nodeID);
        // Hosted plug-ins are given the processor's node play head rather than a play head of
        // their own.
        EXPECT_EQ (reverb->getProcessor()->getPlayHead(), filter.getNodePlayHead());
        EXPECT_EQ (gain->getProcessor()->getPlayHead(), filter.getNodePlayHead());

        // A value away from its default, so only a restored state gives the same sound.
        auto* gainParam = findParameter (*gain->getProcessor(), "Gain");
        ASSERT_NE (gainParam, nullptr);
        gainParam->setValueNotifyingHost (0.3f);    // x0.6 on a 0..2 range
        // The value is read back from the plug-in, not the requested 0.3, so the later comparison
        // checks the value the plug-in actually held.
        savedGain = gainParam->getValue();

        auto& reverbParams = reverb->getProcessor()->getParameters();
        ASSERT_GT (reverbParams.size(), 2);
        // The third reverb parameter is moved too, and every reverb parameter's value is recorded
        // for the comparison after restore.
        reverbParams[2]->setValueNotifyingHost (0.7f);
        for (auto* p : reverbParams)
            savedReverbValues.push_back (p->getValue());

        first = renderNetwork (filter, input);
        // Zero latency means the two renders can be compared sample by sample with no offset.
        EXPECT_EQ (filter.getLatencySamples(), 0);

        auto xml = doc.createXml();
        ASSERT_NE (xml, nullptr);
        // The XML is kept as text, so the restore also goes through a parse.
        savedText = xml->toString();
    }

    // The network really holds the plug-ins: the reverb's tail and the gain change the input.
    double difference = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
        {
            ASSERT_TRUE (std::isfinite (first.getSample (ch, i)));
            difference += std::abs (first.getSample (ch, i) - input.getSample (ch, i));
        }
    // Over 2 × 6144 samples, a threshold of 10 means a mean absolute change of about 0.0008 per
    // sample.
    EXPECT_GT (difference, 10.0);

    const auto parsed = juce::parseXML (savedText);
    ASSERT_NE (parsed, nullptr);

    QuadrixFilter restored (Edition::effect());
    auto& doc = restored.getFilterGraph();
    doc.restoreFromXml (*parsed);

    // The nodes are found again through their cells, which restoreFromXml must have filled.
    auto* reverb = restored.getNodeForId (doc.getCellNodeId (1, 0));
    auto* gain = restored.getNodeForId (doc.getCellNodeId (2, 5));
    ASSERT_NE (reverb, nullptr);
    ASSERT_NE (gain, nullptr);
    EXPECT_NE (dynamic_cast<juce::AudioPluginInstance*> (reverb->getProcessor())->getPluginDescription().fileOrIdentifier.indexOf ("DragonflyRoomReverb"), -1);
    EXPECT_EQ (gain->getProcessor()->getName(), "VbxTestGain");
    EXPECT_EQ (gain->getProcessor()->getPlayHead(), restored.getNodePlayHead());
    EXPECT_NEAR (findParameter (*gain->getProcessor(), "Gain")->getValue(), savedGain, 1.0e-6f);
    ASSERT_EQ (reverb->getProcessor()->getParameters().size(), (int) savedReverbValues.size());
    for (size_t i = 0; i < savedReverbValues.size(); ++i)
        EXPECT_NEAR (reverb->getProcessor()->getParameters()[(int) i]->getValue(), savedReverbValues[i], 1.0e-6f) << "reverb parameter " << i;

    // Every node comes back under its uid, in its cell, with its state, and the
    // connections are the same set.
    const auto again = doc.createXml();
    int numFilters = 0;
    // The FILTER elements are counted so that the restored processor's node count can be checked
    // against them.
    for (auto* saved : parsed->getChildWithTagNameIterator ("FILTER"))
    {
        ++numFilters;
        const auto uid = saved->getStringAttribute ("uid");
        auto* now = again->getChildByAttribute ("uid", uid);
        ASSERT_NE (now, nullptr) << "uid " << uid;
        EXPECT_EQ (now->getIntAttribute ("row"), saved->getIntAttribute ("row")) << "uid " << uid;
        EXPECT_EQ (now->getIntAttribute ("column"), saved->getIntAttribute ("column")) << "uid " << uid;
        EXPECT_EQ (now->getChildByName ("PLUGIN")->getStringAttribute ("name"),
                   saved->getChildByName ("PLUGIN")->getStringAttribute ("name")) << "uid " << uid;
        EXPECT_EQ (now->getChildElementAllSubText ("STATE", {}), saved->getChildElementAllSubText ("STATE", {})) << "uid " << uid;
    }
    EXPECT_EQ (restored.getNumNodes(), numFilters);

    // Each connection becomes a single-line string and the list is sorted, so the comparison
    // ignores the order in which connections were written.
    auto connections = [] (const juce::XmlElement& root)
    {
        juce::StringArray list;
        for (auto* c : root.getChildWithTagNameIterator ("CONNECTION"))
            list.add (c->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
        list.sort (false);
        return list;
    };
    EXPECT_EQ (connections (*again), connections (*parsed));

    // renderNetwork reseeds the shared generator, so the reverb's modulation matches the first
    // render and the result must agree to within 1e-6 at every sample.
    const auto second = renderNetwork (restored, input);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_NEAR (second.getSample (ch, i), first.getSample (ch, i), 1.0e-6f) << "channel " << ch << " sample " << i;
}

} // namespace
} // namespace varnibox::test
