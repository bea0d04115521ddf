/*
 * Supplies the pieces the graph tests build on. FakeFormat registers named configurations and
 * makes FakePlugins from them. Every plug-in logs its program and state calls into the format's
 * one log, and the format counts creations and unpaired prepare/release calls. FakeHost plays the
 * FilterGraphHost, holding the settings the document reads and writes and recording vacated
 * positions and restore hand-overs. Rig wires a format manager, a known-plugin list, a FakeHost
 * and a bare graph into a FilterGraph and collects reported errors. Its destructor drops the
 * document before the parts it refers to.
 */
#pragma once

// Fakes and a rig for the graph document's tests: a configurable fake plug-in and its
// format, a host that keeps mapping records, and a document over a bare processing graph.

#include "graph/FilterGraph.h"
#include "graph/InternalPluginFormat.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace varnibox::test
{

// One fake plug-in's shape: main bus channel counts, extra stereo outputs, MIDI flags, bus
// flexibility, an id and the file its description points to.
struct FakeConfig
{
    juce::String name = "Fake";
    // A count of 0 leaves that main bus out.
    int ins = 2, outs = 2;
    int extraOutputBuses = 0;
    bool acceptsMidi = false, producesMidi = false, midiEffect = false;
    bool flexibleBuses = false;            // may add and remove buses
    // Goes into the description's ids and the default file name.
    int uniqueId = 1234;
    juce::String file {};                  // must exist for the plug-in to load
};

// A single hosted parameter whose value is whatever setValue last stored, starting at 0.5; text is
// parsed as a plain number.
struct FakeParameter final : public juce::AudioPluginInstance::HostedParameter
{
    float getValue() const override                             { return value; }
    void setValue (float v) override                            { value = v; }
    float getDefaultValue() const override                      { return 0.5f; }
    juce::String getName (int) const override                   { return "p"; }
    juce::String getLabel() const override                      { return {}; }
    float getValueForText (const juce::String& t) const override { return t.getFloatValue(); }
    juce::String getParameterID() const override                { return "p"; }
    float value = 0.5f;
};

/** Logs program and state calls into its format's log; one parameter, which a state
    of "param:<value>" sets through setValueNotifyingHost. */
class FakePlugin final : public juce::AudioPluginInstance
{
public:
    // Buses come from the config; param keeps a raw pointer to the parameter the processor owns.
    // unpairedCallsIn may be null, as for the plug-in FakeFormat::add makes only for its
    // description, and then unpaired calls go uncounted.
    FakePlugin (const FakeConfig& c, juce::StringArray& logIn, int* unpairedCallsIn = nullptr)
        : juce::AudioPluginInstance (makeBuses (c)), config (c), log (logIn), unpairedCalls (unpairedCallsIn)
    {
        auto p = std::make_unique<FakeParameter>();
        param = p.get();
        addHostedParameter (std::move (p));
    }

    // canonicalChannelSet turns a count into a layout, 1 mono and 2 stereo; every bus starts
    // enabled, and extra outputs are stereo buses named Aux0, Aux1 and so on.
    static BusesProperties makeBuses (const FakeConfig& c)
    {
        BusesProperties b;
        if (c.ins > 0)  b = b.withInput ("In", juce::AudioChannelSet::canonicalChannelSet (c.ins), true);
        if (c.outs > 0) b = b.withOutput ("Out", juce::AudioChannelSet::canonicalChannelSet (c.outs), true);
        for (int i = 0; i < c.extraOutputBuses; ++i)
            b = b.withOutput ("Aux" + juce::String (i), juce::AudioChannelSet::stereo(), true);
        return b;
    }

    // The description claims an instrument only for a plug-in with no inputs that accepts MIDI,
    // such as the cell tests' Synth with 0 inputs and acceptsMidi set.
    void fillInPluginDescription (juce::PluginDescription& d) const override
    {
        d.name = config.name;
        d.descriptiveName = config.name;
        d.pluginFormatName = "Fake";
        d.fileOrIdentifier = config.file;
        d.uniqueId = d.deprecatedUid = config.uniqueId;
        d.numInputChannels = config.ins;
        d.numOutputChannels = config.outs;
        d.isInstrument = config.ins == 0 && config.acceptsMidi;
        d.manufacturerName = "Tests";
        d.version = "1.0";
    }

    const juce::String getName() const override                       { return config.name; }
    // A second preparation without a release, or a release without a preparation, is
    // what many real plug-ins assert on or crash with: counted in the format.
    void prepareToPlay (double, int) override                         { countUnpairedIf (active); active = true; }
    void releaseResources() override                                  { countUnpairedIf (! active); active = false; }
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override                      { return 0.0; }
    bool acceptsMidi() const override                                 { return config.acceptsMidi; }
    bool producesMidi() const override                                { return config.producesMidi; }
    bool isMidiEffect() const override                                { return config.midiEffect; }
    bool isBusesLayoutSupported (const BusesLayout&) const override   { return true; }
    bool canAddBus (bool) const override                              { return config.flexibleBuses; }
    bool canRemoveBus (bool) const override                           { return config.flexibleBuses; }
    juce::AudioProcessorEditor* createEditor() override               { return nullptr; }
    bool hasEditor() const override                                   { return false; }
    // Ten programs; setCurrentProgram logs "name program n", which is how tests see a restored
    // program.
    int getNumPrograms() override                                     { return 10; }
    int getCurrentProgram() override                                  { return program; }
    void setCurrentProgram (int p) override                           { program = p; log.add (config.name + " program " + juce::String (p)); }
    const juce::String getProgramName (int) override                  { return {}; }
    void changeProgramName (int, const juce::String&) override        {}

    // Returns the bytes last stored by setStateInformation, empty until then.
    void getStateInformation (juce::MemoryBlock& m) override          { m = state; }
    // Stores the bytes and logs them as text. For text starting "param:", it also sets the
    // parameter from the rest through setValueNotifyingHost, so a host listener could see it;
    // "param:0.25" gives 0.25.
    void setStateInformation (const void* data, int size) override
    {
        state.replaceAll (data, (size_t) size);
        const auto text = state.toString();
        log.add (config.name + " state " + text);

        if (text.startsWith ("param:"))
            param->setValueNotifyingHost (text.fromFirstOccurrenceOf ("param:", false, false).getFloatValue());
    }

    FakeConfig config;
    // A reference into the owning format's log, so the format must outlive the plug-in.
    juce::StringArray& log;
    juce::MemoryBlock state;
    int program = 0;
    FakeParameter* param = nullptr;
    int* unpairedCalls = nullptr;
    // True between prepareToPlay and the next releaseResources.
    bool active = false;

private:
    // Counts only an out-of-pair call, and only when a counter was given.
    void countUnpairedIf (bool unpaired)
    {
        if (unpaired && unpairedCalls != nullptr)
            ++*unpairedCalls;
    }
};

/** The format "Fake": makes FakePlugins from configurations registered by name. */
class FakeFormat final : public juce::AudioPluginFormat
{
public:
    // Matches the "Fake" format name the descriptions carry, so the format manager sends their
    // creation here.
    juce::String getName() const override { return "Fake"; }

    /** Registers a configuration; its file is made in the test's temporary home unless missingFile. */
    juce::PluginDescription add (FakeConfig c, bool missingFile = false)
    {
        // Without a given file, the plug-in's file goes under the user home, named from name and
        // id, e.g. fake-Mono-1234.so.
        if (c.file.isEmpty())
            c.file = juce::File::getSpecialLocation (juce::File::userHomeDirectory)     // removed with it
                        .getChildFile ("fake-" + c.name + "-" + juce::String (c.uniqueId) + ".so").getFullPathName();

        // missingFile leaves the file unmade, so doesPluginStillExist reports false for this
        // description.
        if (! missingFile)
            juce::File (c.file).replaceWithText ("fake");

        // A second config with the same name replaces the first.
        configs[c.name] = c;
        juce::PluginDescription d;
        // The description comes from a plug-in made just for it, so it matches what make and
        // createPluginInstance produce.
        FakePlugin (c, log).fillInPluginDescription (d);
        return d;
    }

    // configs.at throws for a name never added.
    std::unique_ptr<FakePlugin> make (const juce::String& name) { return std::make_unique<FakePlugin> (configs.at (name), log, &unpairedCalls); }

    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    bool fileMightContainThisPluginType (const juce::String&) override             { return true; }
    juce::String getNameOfPluginFromIdentifier (const juce::String& f) override    { return f; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override            { return false; }
    bool doesPluginStillExist (const juce::PluginDescription& d) override           { return juce::File (d.fileOrIdentifier).existsAsFile(); }
    bool canScanForPlugins() const override                                         { return false; }
    bool isTrivialToScan() const override                                           { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override                     { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

    // Answers at once, not by a later message: it counts the attempt, looks the config up by the
    // description's name, and hands back a plug-in or the message "unknown fake".
    void createPluginInstance (const juce::PluginDescription& d, double, int, PluginCreationCallback callback) override
    {
        ++creations;
        auto it = configs.find (d.name);
        if (it == configs.end())
            callback (nullptr, "unknown fake");
        else
            callback (std::make_unique<FakePlugin> (it->second, log, &unpairedCalls), {});
    }

    std::map<juce::String, FakeConfig> configs;
    juce::StringArray log;
    int creations = 0;
    int unpairedCalls = 0;      // by every plug-in made here
};

/** Counts what reaches the processor from the nodes. */
struct CountingListener final : public juce::AudioProcessorListener
{
    // Every parameter change counts, whatever the processor or index.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++parameterChanges; }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override
    {
        if (d.latencyChanged) ++latencyChanges;
    }
    int parameterChanges = 0, latencyChanges = 0;
};

/** Keeps 256 mapping records, and records what the document asks of them: the positions
    it reports vacated, and what each restore hands over. Moving records is the processor's
    business and is tested there. */
class FakeHost final : public FilterGraphHost
{
public:
    // Nodes get the counting listener, so changes that reach the processor show up in its
    // counters; no play head is given.
    juce::AudioProcessorListener* getNodeListener() override { return &listener; }
    juce::AudioPlayHead* getNodePlayHead() override           { return nullptr; }

    // Keeps every report in order, with its flag.
    void nodePositionVacated (int position, bool movedDown) override { vacated.push_back ({ position, movedDown }); }

    // Keeps only the latest restore's records and positions, and counts the restores.
    void followRestoredNodes (const std::vector<Mapping>& savedRecords, const RestoredPositions& positions) override
    {
        ++restores;
        lastSavedRecords = savedRecords;
        lastPositions = positions;
    }

    FixedLatency getFixedLatency() const override        { return fixed; }
    // A negative count turns fixed latency off with 0 samples, anything else turns it on: -1 gives
    // { false, 0 } and 128 gives { true, 128 }. Every call is counted.
    void setFixedLatency (int samples) override          { fixed = { samples >= 0, juce::jmax (0, samples) }; ++fixedLatencyCalls; }
    int getRealtimeOversampling() const override         { return realtime; }
    void setRealtimeOversampling (int f) override        { realtime = f; }
    int getOfflineOversampling() const override          { return offline; }
    void setOfflineOversampling (int f) override         { offline = f; }
    float getTempoRatio() const override                 { return ratio; }
    void setTempoRatio (float r) override                { ratio = r; }
    // Reads and writes go straight to the array slot; the final bool of setParameterMapping is
    // ignored.
    Mapping getParameterMapping (int i) const override   { return mappings[(size_t) i]; }
    void setParameterMapping (int i, int node, int param, bool) override { mappings[(size_t) i] = { node, param }; }
    juce::PropertySet* getSettingsStore() override       { return &settings; }

    CountingListener listener;
    std::array<Mapping, 256> mappings {};
    std::vector<std::pair<int, bool>> vacated;
    int restores = 0;
    std::vector<Mapping> lastSavedRecords;
    RestoredPositions lastPositions;
    FixedLatency fixed;
    int fixedLatencyCalls = 0;
    // Defaults the file tests treat as unchanged: factors 1 and ratio 1.0.
    int realtime = 1, offline = 1;
    float ratio = 1.0f;
    juce::PropertySet settings;
};

/** A document over a bare processing graph, with the fake and internal formats registered. */
struct Rig
{
    // The format manager takes ownership of both formats; fake stays a raw pointer for registering
    // configs. Errors reach errors as "title | message", and buildDefault false leaves an empty
    // graph.
    explicit Rig (const Edition& e, bool buildDefault = true)
    {
        fake = new FakeFormat();
        formats.addFormat (fake);
        formats.addFormat (new InternalPluginFormat());
        doc = std::make_unique<FilterGraph> (graph, formats, known, e, &host);
        doc->setErrorReporter ([this] (const juce::String& t, const juce::String& m) { errors.add (t + " | " + m); });

        if (buildDefault)
            doc->createDefaultGraph();
    }

    ~Rig() { doc.reset(); }

    using Conn = std::tuple<juce::uint32, int, juce::uint32, int>;

    // Covers audio and MIDI links alike; a set, so the graph's connection order does not matter.
    std::set<Conn> connections() const
    {
        std::set<Conn> s;
        for (auto& c : graph.getConnections())
            s.insert ({ c.source.nodeID.uid, c.source.channelIndex, c.destination.nodeID.uid, c.destination.channelIndex });
        return s;
    }

    FilterGraph::NodeID cell (int r, int c) const { return doc->getCellNodeId (r, c); }
    juce::uint32 cellUid (int r, int c) const     { return cell (r, c).uid; }
    juce::AudioProcessor* processorOf (FilterGraph::NodeID id) const
    {
        auto* n = graph.getNodeForId (id);
        return n != nullptr ? n->getProcessor() : nullptr;
    }

    // Gives the one-based position of the node holding p in graph order, or 0 if no node holds it.
    int positionOf (juce::AudioProcessor* p) const
    {
        for (int i = 0; i < graph.getNumNodes(); ++i)
            if (graph.getNode (i)->getProcessor() == p)
                return i + 1;
        return 0;
    }

    // Replaces whatever cell (row, column) holds with a fresh plug-in from the named config,
    // restored from nodeXml when one is given.
    FilterGraph::Node::Ptr putFake (const juce::String& name, int row, int column, const juce::XmlElement* nodeXml = nullptr)
    {
        return doc->insertNodeIntoCell (fake->make (name), {}, row, column, nodeXml);
    }

    // Declared before graph and doc, so these outlive them when the members are destroyed in
    // reverse order.
    juce::AudioPluginFormatManager formats;
    FakeFormat* fake = nullptr;
    juce::KnownPluginList known;
    FakeHost host;
    AudioProcessorGraph graph;
    std::unique_ptr<FilterGraph> doc;
    juce::StringArray errors;
};

/** Attributes the writer leaves empty (or writes as "1" for a missing send amount) come back
    as numbers: compare those as numbers. */
inline void normaliseEmptyNumbers (juce::XmlElement& graphXml)
{
    for (auto* f : graphXml.getChildWithTagNameIterator ("FILTER"))
        for (auto name : { "x", "y", "uiLastX", "uiLastY", "sendAmount" })
            f->setAttribute (name, f->getDoubleAttribute (name));
}

/** Every audio connection of the default network, worked out from the column table. */
inline std::set<Rig::Conn> expectedDefaultConnections (bool isSynth)
{
    const juce::uint32 firstCell = isSynth ? 10 : 8;
    // Cells count column by column: the effect's cell (1, 2) is 8 + 2 * 4 + 1 = 17.
    auto cell = [&] (int r, int c) { return firstCell + (juce::uint32) (c * 4 + r); };
    std::set<Rig::Conn> s;
    // Links channels from and from + 1 of a to channels 0 and 1 of b.
    auto stereo = [&] (juce::uint32 a, int from, juce::uint32 b) { s.insert ({ a, from, b, 0 }); s.insert ({ a, from + 1, b, 1 }); };

    // Audio input into the first cell, down each column, column 0's bottom into the crossover (uid
    // 2), and band 2 * (c - 1) into the top of columns 1 to 4. Each of those columns' bottoms
    // feeds volume/pan/mute node 3 + c, and all four feed column 5's top. Column 5's bottom feeds
    // the output, uid 3; column 2, for one, takes crossover channels 2 and 3.
    stereo (1, 0, cell (0, 0));
    for (int c = 0; c < 6; ++c)
        for (int r = 1; r < 4; ++r)
            stereo (cell (r - 1, c), 0, cell (r, c));
    stereo (cell (3, 0), 0, 2);
    for (int c = 1; c <= 4; ++c)
    {
        stereo (2, 2 * (c - 1), cell (0, c));
        stereo (cell (3, c), 0, (juce::uint32) (3 + c));
        stereo ((juce::uint32) (3 + c), 0, cell (0, 5));
    }
    stereo (cell (3, 5), 0, 3);
    return s;
}

} // namespace varnibox::test
