// The processor's state chunk: its layout, a round trip into a fresh processor, the A/B
// swap, refused chunks, a hand-written golden chunk, and the host programs.

#include "processor/StateChunk.h"
#include "base/CheckedBase64.h"
#include "graph/FilterGraph.h"
#include "tests/processor/EngineTestHelpers.h"
#include "tests/support/SinglePluginFormat.h"
#include "tests/support/TestArtefacts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace varnibox::test
{
namespace
{

// Serialises the whole state through the host entry point, so each test sees exactly the bytes a
// host would keep for this processor.
juce::MemoryBlock chunkOf (QuadrixFilter& f)
{
    juce::MemoryBlock block;
    f.getStateInformation (block);
    return block;
}

// Parses a chunk with the same reader the processor uses and throws away the reason for a refusal;
// the result is null for anything the reader refuses, so callers check it before use.
std::unique_ptr<juce::XmlElement> documentOf (const juce::MemoryBlock& block)
{
    juce::String whyNot;
    return StateChunk::readDocument (block.getData(), block.getSize(), whyNot);
}

/** The chunk's document with the writing time left out, as text to compare. */
juce::String comparable (const juce::MemoryBlock& block)
{
    auto xml = documentOf (block);
    // A fixed marker stands in for an unreadable chunk, so a readable chunk never compares equal
    // to a refused one.
    if (xml == nullptr)
        return "<unreadable>";
    // pluginTime is the writing time in milliseconds, so two chunks written moments apart would
    // differ only here; removing it lets a round trip compare equal.
    xml->removeAttribute ("pluginTime");
    // Single-line text ignores layout, but the attribute order is still part of what is compared.
    return xml->toString (juce::XmlElement::TextFormat().singleLine());
}

// Builds a chunk by hand in the framed layout the first test checks on a written chunk: the magic
// number, the text's byte length, the text, then one zero byte.
juce::MemoryBlock wrapText (const juce::String& xmlText)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt ((int) StateChunk::magicNumber);
    // The length counts UTF-8 bytes, not characters, and leaves out the closing zero; a 100-byte
    // text gives a 109-byte block, which matches the check that the length equals the size less 9.
    out.writeInt ((int) xmlText.getNumBytesAsUTF8());
    out << xmlText;
    // The closing zero byte is written separately and is not counted in the length field.
    out.writeByte (0);
    return block;
}

/** A chunk around raw bytes, which need not be valid UTF-8. */
juce::MemoryBlock wrapBytes (const char* text)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt ((int) StateChunk::magicNumber);
    // strlen stops at the first zero byte, so the text must not contain one; the bytes are written
    // as they are, with no conversion through juce::String.
    out.writeInt ((int) std::strlen (text));
    out.write (text, std::strlen (text));
    out.writeByte (0);
    return block;
}

// Finds the graph node named Crossover; its sendAmount property sits inside the network, so seeing
// it come back shows the network travelled and not only the root attributes.
AudioProcessorGraph::Node::Ptr crossoverOf (QuadrixFilter& f)
{
    return f.getFilterGraph().findNodeByName ("Crossover");
}

// Resolves a file under tests/fixtures from the directory that VARNIBOX_SOURCE_DIR names, so the
// checked-in file is found whatever the working directory is.
juce::File fixture (const char* name)
{
    return juce::File (VARNIBOX_SOURCE_DIR).getChildFile ("tests/fixtures").getChildFile (name);
}

/** What the plug-ins made by one PairedFormat saw: preparations without a release between
    them and releases without a preparation before them (what many real plug-ins assert on
    or crash with). */
struct PairingLedger
{
    // instances counts constructions, prepares counts prepareToPlay calls, and unpaired counts
    // both kinds of mismatch together; plug-ins keep a reference to the ledger, so it must outlive
    // all of them.
    int instances = 0, prepares = 0, unpaired = 0;
};

// A stub plug-in that starts released and records in the shared ledger whether prepareToPlay and
// releaseResources alternate; a second prepare, or a release while already released, counts as
// unpaired.
class PairedPlugin final : public ProcessorStub<juce::AudioPluginInstance>
{
public:
    explicit PairedPlugin (PairingLedger& l)
        : ProcessorStub (BusesProperties().withInput  ("In",  juce::AudioChannelSet::stereo(), true)
                                          .withOutput ("Out", juce::AudioChannelSet::stereo(), true)),
          ledger (l)
    {
        // Each construction is counted, so a test can tell how many plug-ins a restore or a swap
        // created.
        ++ledger.instances;
    }

    // The graph adds the plug-in with this description, and fillInPluginDescription reports the
    // same values, so the node the graph saves names this format and file again.
    static juce::PluginDescription description()
    {
        juce::PluginDescription d;
        d.name = "Paired";
        d.pluginFormatName = "PairedTest";
        d.fileOrIdentifier = "paired";
        d.uniqueId = d.deprecatedUid = 0x50616972;
        d.numInputChannels = d.numOutputChannels = 2;
        return d;
    }

    const juce::String getName() const override { return "Paired"; }
    void fillInPluginDescription (juce::PluginDescription& d) const override { d = description(); }

    void prepareToPlay (double, int) override
    {
        // Every prepare is counted; one that arrives while already active means two prepares came
        // with no release between them.
        ++ledger.prepares;
        if (active)
            ++ledger.unpaired;
        active = true;
    }

    void releaseResources() override
    {
        // A release while inactive, including one on an instance that was never prepared, is the
        // other mismatch.
        if (! active)
            ++ledger.unpaired;
        active = false;
    }

    // Both processBlock overloads do nothing: only the lifecycle calls matter to the ledger.
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override  {}
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override {}
    bool supportsDoublePrecisionProcessing() const override { return true; }

private:
    PairingLedger& ledger;
    bool active = false;
};

using PairedFormat = SinglePluginFormat<PairedPlugin, PairingLedger>;

// Each test starts from reset process-wide stores and leaves them reset, so settings or presets
// written in one test cannot reach the processor of another.
class StateChunkTest : public ::testing::Test
{
protected:
    void SetUp() override    { resetStores(); }
    void TearDown() override { ProcessStores::resetForTests(); }

    // An effect-edition processor prepared at 44.1 kHz with 256-sample blocks, made the same way
    // in every test, so a chunk from one instance is restored into a processor just like it.
    static std::unique_ptr<QuadrixFilter> makeFilter()
    {
        auto f = std::make_unique<QuadrixFilter> (Edition::effect());
        f->prepareToPlay (44100.0, 256);
        return f;
    }

    /** Every setting the chunk carries moved off its default, and the network edited. */
    static void changeEverything (QuadrixFilter& f)
    {
        f.setRealtimeOversampling (8);
        f.setOfflineOversampling (32);
        f.setUseRealtimeFIROversampling (true);
        f.setUseOfflineFIROversampling (true);
        f.setTempoRatio (1.5f);
        f.setFixedLatency (256);
        // The arguments are mapping slot, node, parameter and a flag; slot 255 is the last of the
        // 256 slots the chunk writes.
        f.setParameterMapping (3, 2, 5, false);
        f.setParameterMapping (255, 1, 1, true);
        // This value lives on the node's properties inside the network, so after a swap or a
        // restore it shows whether the network itself came back.
        crossoverOf (f)->properties.set ("sendAmount", 0.25);
    }
};

//==============================================================================
TEST_F (StateChunkTest, FreshInstanceWritesTheFramedLayoutWithDefaultsAndItsInitialStoredSide)
{
    auto f = makeFilter();
    const auto block = chunkOf (*f);
    const auto* bytes = static_cast<const juce::uint8*> (block.getData());

    // 4 magic bytes, 4 length bytes and 1 closing zero make 9, so a chunk larger than that holds
    // at least some text.
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (bytes[0], 0x56); EXPECT_EQ (bytes[1], 0x43); EXPECT_EQ (bytes[2], 0x32); EXPECT_EQ (bytes[3], 0x21);
    // The length is little-endian and must equal the size less the 8 header bytes and the closing
    // zero.
    const auto length = (size_t) juce::ByteOrder::littleEndianInt (bytes + 4);
    EXPECT_EQ (length, block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);
    // The text directly after the 8-byte header starts with an XML declaration.
    EXPECT_TRUE (juce::String::fromUTF8 ((const char*) bytes + 8, 5) == "<?xml");

    const auto xml = documentOf (block);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("AllData"));
    // The network is the root's only child element; every setting is an attribute on the root.
    ASSERT_EQ (xml->getNumChildElements(), 1);
    EXPECT_TRUE (xml->getFirstChildElement()->hasTagName ("FILTERGRAPH"));

    // The order is fixed: these twelve come first, in this order, and then the mapping pairs; an
    // empty expected value means only the name is checked, because the stored side and the time
    // change from one run to the next.
    const juce::StringArray leading { "fixedlatency", "fixedlatencysamples", "realtimeOversampling", "offlineOversampling",
                                      "bpmratio", "useRealtimeFIROversampling", "useOfflineFIROversampling", "currentState",
                                      "storedState", "pluginTime", "lastUIWidth", "lastUIHeight" };
    const juce::StringArray values { "0", "0", "1", "1", "1.0", "0", "0", "0", "", "", "1100", "600" };

    // 12 named attributes plus 2 for each of 256 slots gives 524.
    ASSERT_EQ (xml->getNumAttributes(), leading.size() + 512);
    for (int i = 0; i < leading.size(); ++i)
    {
        EXPECT_EQ (xml->getAttributeName (i), leading[i]);
        if (values[i].isNotEmpty())
        {
            EXPECT_EQ (xml->getAttributeValue (i), values[i]) << leading[i];
        }
    }
    for (int i = 0; i < 256; ++i)
    {
        // Slot i's node and parameter sit at positions 12 + 2i and 13 + 2i, so slot 255 is at 522
        // and 523; a slot that was never set writes 0 for both.
        EXPECT_EQ (xml->getAttributeName (12 + 2 * i), "mappednode" + juce::String (i));
        EXPECT_EQ (xml->getAttributeName (13 + 2 * i), "mappedparam" + juce::String (i));
        EXPECT_EQ (xml->getAttributeValue (12 + 2 * i), "0");
        EXPECT_EQ (xml->getAttributeValue (13 + 2 * i), "0");
    }

    const auto time = xml->getStringAttribute ("pluginTime").getLargeIntValue();
    // Within a minute of now, because the time is taken in milliseconds when the chunk is written.
    EXPECT_NEAR ((double) time, (double) juce::Time::currentTimeMillis(), 60000.0);
    // The chunk object remembers the time it wrote last.
    EXPECT_EQ (f->getStateChunk().getPluginTime(), time);

    // The stored side is the initial state, nested without a stored side of its own.
    juce::MemoryBlock nested;
    // The stored side travels as checked base64 of a whole framed chunk of its own, so it is
    // decoded and then read with the same reader.
    ASSERT_TRUE (CheckedBase64::decode (xml->getStringAttribute ("storedState"), nested).wasOk());
    const auto stored = documentOf (nested);
    ASSERT_NE (stored, nullptr);
    EXPECT_TRUE (stored->hasTagName ("AllData"));
    // Nesting stops at one level, so the chunk does not grow with each save or swap.
    EXPECT_FALSE (stored->hasAttribute ("storedState"));
    // Factor 1 is the default, which shows that the nested side is the initial state.
    EXPECT_EQ (stored->getStringAttribute ("realtimeOversampling"), "1");
}

TEST_F (StateChunkTest, RoundTripIntoAFreshProcessorCarriesNetworkSettingsMappingsAndTheAbPair)
{
    auto source = makeFilter();
    changeEverything (*source);
    source->swapStoredState();        // B now holds the changed state, A the initial one ...
    source->swapStoredState();        // ... and back: current = changed, stored = initial, flag 0
    source->swapStoredState();        // current = initial, stored = changed, flag 1
    // The flag says which side is current; a restore has to carry it along with both sides.
    ASSERT_EQ (source->getStateChunk().getCurrentState(), 1);
    ASSERT_EQ (source->getRealtimeOversampling(), 1);

    source->setOfflineOversampling (4);      // the current side differs from both
    source->setParameterMapping (7, 3, 2, true);
    const auto saved = chunkOf (*source);

    auto restored = makeFilter();
    // Restored through the host entry point, with the size as an int, the way hosts pass it.
    restored->setStateInformation (saved.getData(), (int) saved.getSize());

    EXPECT_EQ (restored->getOfflineOversampling(), 4);
    EXPECT_EQ (restored->getParameterMapping (7).node, 3);
    EXPECT_EQ (restored->getParameterMapping (7).param, 2);
    EXPECT_EQ (restored->getStateChunk().getCurrentState(), 1);
    // Writing the restored processor again gives the saved chunk, time aside, so nothing was lost
    // or reordered on the way.
    EXPECT_EQ (comparable (chunkOf (*restored)), comparable (saved));

    // The B side came along: swapping brings back every changed setting and the network.
    restored->swapStoredState();
    EXPECT_EQ (restored->getStateChunk().getCurrentState(), 0);
    EXPECT_EQ (restored->getRealtimeOversampling(), 8);
    EXPECT_EQ (restored->getOfflineOversampling(), 32);
    EXPECT_TRUE (restored->getUseRealtimeFIROversampling());
    EXPECT_TRUE (restored->getUseOfflineFIROversampling());
    EXPECT_FLOAT_EQ (restored->getTempoRatio(), 1.5f);
    EXPECT_TRUE (restored->isFixedLatency());
    EXPECT_EQ (restored->getFixedLatencySamples(), 256);
    EXPECT_EQ (restored->getParameterMapping (3).node, 2);
    EXPECT_EQ (restored->getParameterMapping (3).param, 5);
    EXPECT_EQ (restored->getParameterMapping (255).node, 1);
    EXPECT_EQ (restored->getParameterMapping (255).param, 1);
    // Slot 7 was mapped only on the current side, so the B side holds it unmapped.
    EXPECT_EQ (restored->getParameterMapping (7).node, 0);
    EXPECT_DOUBLE_EQ ((double) crossoverOf (*restored)->properties.getWithDefault ("sendAmount", 1.0), 0.25);

    // Fixed latency is checked after a new prepare, where the 256 samples from the B side become
    // the reported latency.
    restored->prepareToPlay (44100.0, 256);
    EXPECT_EQ (restored->getLatencySamples(), 256);
}

TEST_F (StateChunkTest, AbSwapTwiceGivesBackTheFirstStateAndNeverNestsDeeper)
{
    auto f = makeFilter();
    changeEverything (*f);

    // The first swap moves the changed state to the stored side and brings back the initial one,
    // marked by flag 1.
    f->swapStoredState();
    EXPECT_EQ (f->getStateChunk().getCurrentState(), 1);
    EXPECT_EQ (f->getRealtimeOversampling(), 1);
    EXPECT_FALSE (f->isFixedLatency());
    EXPECT_EQ (f->getParameterMapping (3).node, 0);
    // Reading back 1.0, the default passed here, shows that the changed value 0.25 is gone from
    // the network.
    EXPECT_DOUBLE_EQ ((double) crossoverOf (*f)->properties.getWithDefault ("sendAmount", 1.0), 1.0);

    f->swapStoredState();
    EXPECT_EQ (f->getStateChunk().getCurrentState(), 0);
    EXPECT_EQ (f->getRealtimeOversampling(), 8);
    EXPECT_EQ (f->getParameterMapping (3).param, 5);
    EXPECT_DOUBLE_EQ ((double) crossoverOf (*f)->properties.getWithDefault ("sendAmount", 1.0), 0.25);

    // Three more swaps make five in all; the chunk saved afterwards must still nest only one
    // stored side.
    for (int i = 0; i < 3; ++i)
        f->swapStoredState();

    auto xml = documentOf (chunkOf (*f));
    ASSERT_NE (xml, nullptr);
    juce::MemoryBlock nested;
    ASSERT_TRUE (CheckedBase64::decode (xml->getStringAttribute ("storedState"), nested).wasOk());
    auto stored = documentOf (nested);
    ASSERT_NE (stored, nullptr);
    EXPECT_FALSE (stored->hasAttribute ("storedState")) << "a chunk holds at most two states";
}

TEST_F (StateChunkTest, EachChunkNestsTheStoredSideOfItsMoment)
{
    auto f = makeFilter();
    changeEverything (*f);

    // Gives the realtime factor of the stored side nested in a chunk, or -1 if the chunk, the
    // base64 or the nested chunk cannot be read, so a failure stays distinct from any real factor.
    const auto nestedOversampling = [] (const juce::MemoryBlock& chunk)
    {
        auto xml = documentOf (chunk);
        juce::MemoryBlock nested;
        if (xml == nullptr || CheckedBase64::decode (xml->getStringAttribute ("storedState"), nested).failed())
            return -1;
        auto stored = documentOf (nested);
        return stored != nullptr ? stored->getIntAttribute ("realtimeOversampling", -1) : -1;
    };

    // A save before the swap, one after, and one after swapping back: each nests the side
    // that is stored at that moment, never one left from an earlier save.
    EXPECT_EQ (nestedOversampling (chunkOf (*f)), 1);
    // After the swap, the changed state with factor 8 is the stored side.
    f->swapStoredState();
    EXPECT_EQ (nestedOversampling (chunkOf (*f)), 8);
    f->swapStoredState();
    EXPECT_EQ (nestedOversampling (chunkOf (*f)), 1);

    // A host's restore brings its own stored side.
    auto other = makeFilter();
    other->setRealtimeOversampling (4);
    // Makes the other processor's present settings, with factor 4, the side it stores, so its
    // chunk nests 4 and not the default 1.
    other->getStateChunk().captureInitialStoredSide();
    const auto otherChunk = chunkOf (*other);
    // Before the restore, f still nests its own stored side, with factor 1.
    EXPECT_EQ (nestedOversampling (chunkOf (*f)), 1);
    f->setStateInformation (otherChunk.getData(), (int) otherChunk.getSize());
    // After the restore, f nests the stored side that came in the other chunk.
    EXPECT_EQ (nestedOversampling (chunkOf (*f)), 4);
}

//==============================================================================
struct RefusedChunk { const char* name; std::function<juce::MemoryBlock (const juce::MemoryBlock& good)> make; };

// Each case builds a bad chunk from a good one that the same processor wrote, so a case can damage
// a real header rather than invent one.
class StateChunkRefused : public StateChunkTest, public ::testing::WithParamInterface<RefusedChunk> {};

TEST_P (StateChunkRefused, LeavesEveryPartOfTheStateUntouched)
{
    auto f = makeFilter();
    changeEverything (*f);
    const auto before = chunkOf (*f);
    const auto bad = GetParam().make (before);

    // loadStateInformation returns a result with a message, while setStateInformation below gives
    // the host no answer.
    const auto result = f->loadStateInformation (bad.getData(), bad.getSize());
    EXPECT_TRUE (result.failed());
    EXPECT_FALSE (result.getErrorMessage().isEmpty());
    // A refused chunk is not kept as the last loaded state.
    EXPECT_EQ (f->getStateChunk().getLastLoadedState(), nullptr);
    // The whole state is unchanged, stored side included.
    EXPECT_EQ (comparable (chunkOf (*f)), comparable (before));

    // The host's restore path refuses it the same way, A/B side included.
    f->setStateInformation (bad.getData(), (int) bad.getSize());
    EXPECT_EQ (comparable (chunkOf (*f)), comparable (before));
    // These spot checks of the current side back up the full comparison above.
    EXPECT_EQ (f->getRealtimeOversampling(), 8);
    EXPECT_EQ (f->getParameterMapping (255).node, 1);
}

// Four entities each repeat the one before ten times, so a is 10 characters, b is 100, c is 1000
// and d is 10000; the case expects a chunk carrying such a DOCTYPE to be refused.
const juce::String billionLaughs =
    "<?xml version=\"1.0\"?><!DOCTYPE AllData [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
    "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
    "<AllData realtimeOversampling=\"2\" bpmratio=\"&d;\"><FILTERGRAPH/></AllData>";

// EightBytes is only the header, with no text and no closing zero; WrongMagic changes just the
// first byte; LengthPastData cuts a good chunk in half, so the length field points past the end;
// LowercaseDoctype checks a lower-case declaration; ForeignRoot and ForeignChild are well-formed
// XML whose root or child is not AllData or FILTERGRAPH.
INSTANTIATE_TEST_SUITE_P (Table, StateChunkRefused, ::testing::Values (
    RefusedChunk { "Empty",           [] (auto&) { return juce::MemoryBlock(); } },
    RefusedChunk { "EightBytes",      [] (auto& good) { return juce::MemoryBlock (good.getData(), 8); } },
    RefusedChunk { "WrongMagic",      [] (auto& good) { auto b = good; static_cast<char*> (b.getData())[0] = 'X'; return b; } },
    RefusedChunk { "LengthPastData",  [] (auto& good) { return juce::MemoryBlock (good.getData(), good.getSize() / 2); } },
    RefusedChunk { "NotXml",          [] (auto&) { return wrapText ("this is no state"); } },
    RefusedChunk { "DoctypeBomb",     [] (auto&) { return wrapText (billionLaughs); } },
    RefusedChunk { "LowercaseDoctype",[] (auto&) { return wrapText ("<?xml version=\"1.0\"?><!doctype x><AllData/>"); } },
    RefusedChunk { "BrokenUtf8",      [] (auto&) { return wrapBytes ("<?xml version=\"1.0\"?><AllData realtimeOversampling=\"2\" x=\"\xff\xfe\xff\"><FILTERGRAPH/></AllData>"); } },
    RefusedChunk { "EndlessParse",    [] (auto&) { return wrapText ("<?xml version=\"1.0\"?><AllData><FILTERGRAPH><?x?>t</FILTERGRAPH></AllData>"); } },
    RefusedChunk { "ForeignRoot",     [] (auto&) { return wrapText ("<?xml version=\"1.0\"?><VSTPLUGINSTATE gain=\"0.5\"/>"); } },
    RefusedChunk { "ForeignChild",    [] (auto&) { return wrapText ("<?xml version=\"1.0\"?><AllData><PROGRAMS/></AllData>"); } }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
struct DefaultsCase
{
    const char* name;
    // Spliced as-is into the root tag; the remaining fields are what the processor must hold
    // afterwards.
    const char* attributes;
    int realtime, offline;
    float tempoRatio;
    bool fixedOn;
    int fixedSamples;
};

class StateChunkDefaults : public StateChunkTest, public ::testing::WithParamInterface<DefaultsCase> {};

TEST_P (StateChunkDefaults, MissingOrBadAttributesTakeTheirDefaults)
{
    const auto& c = GetParam();
    auto f = makeFilter();
    changeEverything (*f);     // fixed latency 256 is on; the factors and ratio are off their defaults

    // The processor's own network, written without a header, so every case passes the child check
    // and only the root attributes differ.
    auto network = f->getFilterGraph().createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    const auto chunk = wrapText ("<?xml version=\"1.0\"?><AllData " + juce::String (c.attributes) + ">" + network + "</AllData>");

    // Bad values do not get a chunk refused: it loads, and each missing or bad value is replaced.
    ASSERT_TRUE (f->loadStateInformation (chunk.getData(), chunk.getSize()).wasOk());
    ASSERT_NE (f->getStateChunk().getLastLoadedState(), nullptr);
    EXPECT_EQ (f->getRealtimeOversampling(), c.realtime);
    EXPECT_EQ (f->getOfflineOversampling(), c.offline);
    EXPECT_FLOAT_EQ (f->getTempoRatio(), c.tempoRatio);
    EXPECT_EQ (f->isFixedLatency(), c.fixedOn);
    // Samples are compared only while fixed latency stays on; FixedOff expects it off.
    if (c.fixedOn)
    {
        EXPECT_EQ (f->getFixedLatencySamples(), c.fixedSamples);
    }
    // No case carries the FIR flags, so the flag reads off even though changeEverything set it on.
    EXPECT_FALSE (f->getUseRealtimeFIROversampling());
    // Slot 3 was set by changeEverything, and no case carries a mapping, so it comes back cleared.
    EXPECT_EQ (f->getParameterMapping (3).node, 0) << "mappings missing from the chunk are cleared";
}

// In BadFactorsAndRatio, realtime 3 is expected to become 2, offline -4 to become 1 and the
// non-numeric ratio 1.0; where the sample count is absent or huge, the 256 already set remains,
// and Nothing keeps fixed latency on.
INSTANTIATE_TEST_SUITE_P (Table, StateChunkDefaults, ::testing::Values (
    DefaultsCase { "Nothing",               "",                                                        1, 1,  1.0f, true,  256 },
    DefaultsCase { "Realtime8",             "realtimeOversampling=\"8\" offlineOversampling=\"64\"",    8, 64, 1.0f, true,  256 },
    DefaultsCase { "BadFactorsAndRatio",    "realtimeOversampling=\"3\" offlineOversampling=\"-4\" bpmratio=\"abc\"", 2, 1, 1.0f, true, 256 },
    DefaultsCase { "Ratio",                 "bpmratio=\"0.75\"",                                       1, 1,  0.75f, true, 256 },
    DefaultsCase { "FixedOff",              "fixedlatency=\"0\"",                                      1, 1,  1.0f, false, 0 },
    DefaultsCase { "FixedNewSamples",       "fixedlatency=\"1\" fixedlatencysamples=\"64\"",           1, 1,  1.0f, true,  64 },
    DefaultsCase { "FixedHugeIsIgnored",    "fixedlatency=\"1\" fixedlatencysamples=\"2000000000\"",   1, 1,  1.0f, true,  256 }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (StateChunkTest, HostRestoreWithABrokenStoredSideReadsTheRestAndKeepsItsOwnBSide)
{
    auto f = makeFilter();
    // A copy of the processor's own stored side, compared at the end.
    const auto ownStored = f->getStateChunk().getStoredState();

    auto network = f->getFilterGraph().createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    // The storedState value here is broken, while the rest of the root and the network are valid.
    const auto chunk = wrapText ("<?xml version=\"1.0\"?><AllData realtimeOversampling=\"4\" currentState=\"1\" storedState=\"999999.AAAA\">"
                                 + network + "</AllData>");

    f->setStateInformation (chunk.getData(), (int) chunk.getSize());
    EXPECT_EQ (f->getRealtimeOversampling(), 4);
    EXPECT_EQ (f->getStateChunk().getCurrentState(), 1);
    // Only the stored side is kept from before; the current settings and the flag come from the
    // chunk.
    EXPECT_TRUE (f->getStateChunk().getStoredState() == ownStored);
}

TEST_F (StateChunkTest, GoldenChunkIsReadAndItsNetworkWrittenBackUnchanged)
{
    const auto text = fixture ("state-golden.xml").loadFileAsString();
    ASSERT_TRUE (text.isNotEmpty());
    // The golden file is plain XML, and wrapText frames it the way a written chunk is framed.
    const auto chunk = wrapText (text);

    auto f = makeFilter();
    f->setStateInformation (chunk.getData(), (int) chunk.getSize());

    EXPECT_EQ (f->getRealtimeOversampling(), 2);
    EXPECT_EQ (f->getOfflineOversampling(), 16);
    EXPECT_FLOAT_EQ (f->getTempoRatio(), 0.5f);
    EXPECT_TRUE (f->getUseRealtimeFIROversampling());
    EXPECT_FALSE (f->getUseOfflineFIROversampling());
    EXPECT_TRUE (f->isFixedLatency());
    EXPECT_EQ (f->getFixedLatencySamples(), 128);
    // The time attribute is read back exactly as the file gives it.
    EXPECT_EQ (f->getStateChunk().getPluginTime(), 1765000000000);
    EXPECT_EQ (f->getParameterMapping (0).node, 2);
    EXPECT_EQ (f->getParameterMapping (0).param, 3);
    EXPECT_EQ (f->getParameterMapping (200).node, 4);
    EXPECT_EQ (f->getParameterMapping (200).param, 9);
    EXPECT_EQ (f->getParameterMapping (1).node, 0);
    EXPECT_EQ (f->getStateChunk().getCurrentState(), 1);
    EXPECT_DOUBLE_EQ ((double) crossoverOf (*f)->properties.getWithDefault ("sendAmount", 1.0), 0.5);

    // The network comes back node for node: same identifiers, plug-ins, states, connections.
    const auto golden = juce::parseXML (text);
    ASSERT_NE (golden, nullptr);
    const auto written = documentOf (chunkOf (*f));
    ASSERT_NE (written, nullptr);
    const auto* expected = golden->getFirstChildElement();
    const auto* actual = written->getFirstChildElement();

    // Reduces a network to one line per child: for a node its uid, row and column, plug-in name,
    // send amount and saved plug-in state; for any other element its tag, both ends and volume.
    // Lines follow document order, so reordered children also fail.
    const auto summary = [] (const juce::XmlElement& graph)
    {
        juce::StringArray lines;
        for (auto* e : graph.getChildIterator())
        {
            // Every FILTER in both documents is expected to carry a PLUGIN child.
            if (e->hasTagName ("FILTER"))
                lines.add ("FILTER " + e->getStringAttribute ("uid") + " " + e->getStringAttribute ("row") + "/" + e->getStringAttribute ("column")
                           + " " + e->getChildByName ("PLUGIN")->getStringAttribute ("name")
                           + " send " + juce::String (e->getDoubleAttribute ("sendAmount"))
                           + " state " + e->getChildElementAllSubText ("STATE", {}));
            else
                lines.add (e->getTagName() + " " + e->getStringAttribute ("srcFilter") + ":" + e->getStringAttribute ("srcChannel")
                           + " " + e->getStringAttribute ("dstFilter") + ":" + e->getStringAttribute ("dstChannel")
                           + " " + e->getStringAttribute ("volume"));
        }
        return lines.joinIntoString ("\n");
    };
    EXPECT_EQ (summary (*actual), summary (*expected));
}

TEST_F (StateChunkTest, AHostThreadSavesAndRestoresThroughTheMessageThread)
{
    auto source = makeFilter();
    changeEverything (*source);
    auto target = makeFilter();

    juce::MemoryBlock saved;
    std::atomic<bool> done { false };
    // The host thread calls both entry points off the message thread, while this thread keeps
    // pumping messages below so that work handed to it can run.
    std::thread host ([&]
    {
        source->getStateInformation (saved);
        target->setStateInformation (saved.getData(), (int) saved.getSize());
        done = true;
    });

    // Pumps messages for up to 10000 ms until the host thread sets done; if nothing pumped, a call
    // waiting on the message thread would never return.
    const bool finished = pumpUntil ([&] { return done.load(); }, 10000);
    // Joined before any assertion can return, because a std::thread still joinable when destroyed
    // ends the program.
    host.join();
    ASSERT_TRUE (finished);
    EXPECT_EQ (target->getRealtimeOversampling(), 8);
    EXPECT_EQ (target->getParameterMapping (3).param, 5);
    // The stored sides must match as well, compared without their times.
    EXPECT_EQ (comparable (target->getStateChunk().getStoredState()), comparable (source->getStateChunk().getStoredState()));
}

// Stands in for a host, as a processor listener, and for an editor, as a change listener, counting
// parameter-info notices and change messages.
struct HostAndEditor final : juce::AudioProcessorListener, juce::ChangeListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    // Only notices flagged as parameter-info changes are counted.
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override { parameterInfoChanges += d.parameterInfoChanged ? 1 : 0; }
    void changeListenerCallback (juce::ChangeBroadcaster*) override                     { ++changeMessages; }

    int parameterInfoChanges = 0;
    int changeMessages = 0;
};

TEST_F (StateChunkTest, ARestoreTellsTheHostTwiceAndTheEditorOnceButARefusedOneNeither)
{
    auto source = makeFilter();
    changeEverything (*source);
    const auto saved = chunkOf (*source);

    auto f = makeFilter();
    // Drains messages left over from construction so they are not counted.
    pumpMessages (20);
    HostAndEditor watcher;
    f->addListener (&watcher);
    f->addChangeListener (&watcher);

    // A foreign root, refused the way the ForeignRoot case is.
    const auto bad = wrapText ("<?xml version=\"1.0\"?><VSTPLUGINSTATE/>");
    f->setStateInformation (bad.getData(), (int) bad.getSize());
    // Pumps so that any asynchronous notice would already have arrived.
    pumpMessages (20);
    EXPECT_EQ (watcher.parameterInfoChanges, 0);
    EXPECT_EQ (watcher.changeMessages, 0);

    f->setStateInformation (saved.getData(), (int) saved.getSize());
    pumpMessages (20);
    // Two notices, not one per mapping: the last of the 256 mapping records read tells the
    // host, and the restore tells it again once everything is in.
    EXPECT_EQ (watcher.parameterInfoChanges, 2);
    EXPECT_EQ (watcher.changeMessages, 1);

    // watcher is destroyed before f, so it has to be removed from both lists first.
    f->removeChangeListener (&watcher);
    f->removeListener (&watcher);
}

//==============================================================================
// Every restored node takes its saved bus layout; none may be released before the graph
// prepared it (a host restore and both A/B swaps make new plug-ins).
TEST_F (StateChunkTest, RestoresAndSwapsNeverReleaseAPlugInThatWasNotPrepared)
{
    PairingLedger ledger;     // outlives the processor and the plug-ins it makes
    auto f = makeFilter();
    // addFormat receives a raw pointer; the format manager takes ownership of it.
    f->getFormatManager().addFormat (new PairedFormat (ledger));
    ASSERT_NE (f->getFilterGraph().addPluginToCell (PairedPlugin::description(), 0, 1), nullptr);
    // Copies the network holding the paired plug-in to the stored side, so each swap also brings
    // back a paired node.
    f->getStateChunk().copyCurrentToStoredSide();
    pumpMessages (20);

    const auto chunk = chunkOf (*f);
    f->setStateInformation (chunk.getData(), (int) chunk.getSize());
    pumpMessages (20);
    f->swapStoredState();
    pumpMessages (20);
    f->swapStoredState();
    pumpMessages (20);

    EXPECT_EQ (ledger.unpaired, 0);
    // One instance from the add, one from the restore and one from each of the two swaps: 1 + 1 +
    // 2 = 4.
    EXPECT_EQ (ledger.instances, 4);
    EXPECT_EQ (ledger.prepares, 4);     // each restored plug-in was prepared once

    // Releasing the processor releases each live prepared plug-in once, which must still count no
    // mismatch.
    f->releaseResources();
    EXPECT_EQ (ledger.unpaired, 0);
}

TEST_F (StateChunkTest, TenProgramsCarryOnlyNamesThatAStateReadKeeps)
{
    auto f = makeFilter();
    ASSERT_EQ (f->getNumPrograms(), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (f->getProgramName (i), "init");

    f->changeProgramName (3, "Lead");
    f->setCurrentProgram (3);
    const auto before = comparable (chunkOf (*f));
    EXPECT_EQ (f->getCurrentProgram(), 3);
    EXPECT_FALSE (before.contains ("Lead")) << "names are not part of the chunk";

    const auto chunk = chunkOf (*f);
    // The processor's own chunk carries no names, so restoring it leaves the name and the current
    // program as they were.
    f->setStateInformation (chunk.getData(), (int) chunk.getSize());
    EXPECT_EQ (f->getProgramName (3), "Lead");
    EXPECT_EQ (f->getCurrentProgram(), 3);

    f->setCurrentProgram (12);     // out of range: ignored
    EXPECT_EQ (f->getCurrentProgram(), 3);
    // A negative index gives an empty name.
    EXPECT_EQ (f->getProgramName (-1), "");

    // The first instance is destroyed first, so the check below shows that a renamed program does
    // not reach a new instance.
    f.reset();
    auto fresh = makeFilter();
    EXPECT_EQ (fresh->getProgramName (3), "init");
    EXPECT_EQ (fresh->getCurrentProgram(), 0);
}

} // namespace
} // namespace varnibox::test
