#pragma once

#include "tests/support/ProcessorStub.h"
#include "base/ProcessStores.h"
#include "processor/QuadrixFilter.h"
#include "tests/support/TestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <vector>

namespace varnibox::test
{

/** A node that passes audio and MIDI through and records what the graph gave it. */
class ProbeProcessor final : public varnibox::test::ProcessorStub<>
{
public:
    ProbeProcessor()
        : ProcessorStub (BusesProperties().withInput  ("In",  juce::AudioChannelSet::stereo(), true)
                                                 .withOutput ("Out", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override { return "Probe"; }

    void prepareToPlay (double rate, int block) override
    {
        preparedRate = rate;
        preparedBlock = block;
        ++prepareCount;
    }

    void releaseResources() override { ++releaseCount; }

    void processBlock (juce::AudioBuffer<float>& b, juce::MidiBuffer& m) override  { record (b.getNumSamples(), m); }
    void processBlock (juce::AudioBuffer<double>& b, juce::MidiBuffer& m) override { record (b.getNumSamples(), m); }
    bool supportsDoublePrecisionProcessing() const override { return true; }

    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }

    double preparedRate = 0.0;
    int preparedBlock = 0;
    int prepareCount = 0;
    int releaseCount = 0;
    int largestBlock = 0;
    int blocks = 0;
    juce::Optional<juce::AudioPlayHead::PositionInfo> lastPosition;
    bool hadPlayHead = false;
    std::vector<int> noteOnPositions;

private:
    void record (int numSamples, const juce::MidiBuffer& midi)
    {
        ++blocks;
        largestBlock = juce::jmax (largestBlock, numSamples);
        hadPlayHead = getPlayHead() != nullptr;
        lastPosition = hadPlayHead ? getPlayHead()->getPosition() : juce::nullopt;

        for (const auto m : midi)
            if (m.getMessage().isNoteOn())
                noteOnPositions.push_back (m.samplePosition);
    }
};

/** Finds the network's first I/O node of a type. */
inline AudioProcessorGraph::Node* findIONode (QuadrixFilter& f, AudioProcessorGraph::AudioGraphIOProcessor::IODeviceType type)
{
    for (auto* n : f.getNodes())
        if (auto* io = dynamic_cast<AudioProcessorGraph::AudioGraphIOProcessor*> (n->getProcessor()))
            if (io->getType() == type)
                return n;
    return nullptr;
}

/** Puts a probe between audio input and output (and MIDI input and output), sharing the
    processor's play head as a node made by the network would. */
inline ProbeProcessor* insertProbe (QuadrixFilter& f)
{
    using IO = AudioProcessorGraph::AudioGraphIOProcessor;
    auto* in  = findIONode (f, IO::audioInputNode);
    auto* out = findIONode (f, IO::audioOutputNode);
    auto midiIn  = f.addNode (std::make_unique<IO> (IO::midiInputNode));
    auto midiOut = f.addNode (std::make_unique<IO> (IO::midiOutputNode));

    auto probeOwner = std::make_unique<ProbeProcessor>();
    auto* probe = probeOwner.get();
    auto node = f.addNode (std::move (probeOwner));
    probe->setPlayHead (f.getNodePlayHead());

    f.disconnectNode (in->nodeID);
    for (int ch = 0; ch < 2; ++ch)
    {
        f.addConnection ({ { in->nodeID, ch }, { node->nodeID, ch } });
        f.addConnection ({ { node->nodeID, ch }, { out->nodeID, ch } });
    }
    const int midi = AudioProcessorGraph::midiChannelIndex;
    f.addConnection ({ { midiIn->nodeID, midi }, { node->nodeID, midi } });
    f.addConnection ({ { node->nodeID, midi }, { midiOut->nodeID, midi } });
    return probe;
}

/** Starts a test from empty stores in a clean HOME, the way a host process starts. */
inline void resetStores()
{
    ProcessStores::resetForTests();
    auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    home.getChildFile (".config").deleteRecursively();
    ProcessStores::configureSettings (Edition::effect());
}

inline juce::File settingsFile()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".config/quadrix64.settings");
}

inline juce::File presetsFile()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".config/varnibox64.userprst");
}

/** The value of one key in a properties file on disk, as its text. */
inline juce::String readStoredValue (const juce::File& file, const juce::String& key)
{
    juce::PropertiesFile::Options o;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    o.doNotSave = true;
    juce::PropertiesFile props (file, o);
    return props.getValue (key);
}

/** The "storedPresets" document as the presets file on disk holds it (null when absent). */
inline std::unique_ptr<juce::XmlElement> storedPresetsOnDisk()
{
    return juce::parseXML (readStoredValue (presetsFile(), "storedPresets"));
}

/** The "name" of every "PRESET" of a presets document, in order; none for a null one. */
inline juce::StringArray presetNamesOf (const juce::XmlElement* doc)
{
    juce::StringArray names;
    if (doc != nullptr)
        for (auto* p : doc->getChildWithTagNameIterator ("PRESET"))
            names.add (p->getStringAttribute ("name"));
    return names;
}

inline bool fileHasKey (const juce::File& file, const juce::String& key)
{
    juce::PropertiesFile::Options o;
    o.doNotSave = true;
    juce::PropertiesFile props (file, o);
    return props.containsKey (key);
}

} // namespace varnibox::test
