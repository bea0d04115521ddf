// The bridge's wire layer against hand-written bytes: framing, binary XML payloads, the
// audio pipe's block layout and MIDI storage, and what a malformed peer gets.

#include "outofprocess/bridge/AudioPipeBlock.h"
#include "outofprocess/bridge/BridgeConnection.h"
#include "outofprocess/bridge/BridgeXml.h"
#include "outofprocess/bridge/LocalPeer.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <vector>

namespace varnibox
{
namespace
{

// Turns a hex string into bytes through JUCE's MemoryBlock. An empty string gives an empty vector,
// which is what the EndOfStream case sends.
std::vector<juce::uint8> bytesFromHex (const char* hex)
{
    std::vector<juce::uint8> bytes;
    juce::MemoryBlock block;
    block.loadFromHexString (hex);
    bytes.assign (static_cast<const juce::uint8*> (block.getData()),
                  static_cast<const juce::uint8*> (block.getData()) + block.getSize());
    return bytes;
}

// Copies a block's contents into a vector so gtest can compare it byte for byte with a fixture.
std::vector<juce::uint8> bytesOf (const juce::MemoryBlock& block)
{
    const auto* data = static_cast<const juce::uint8*> (block.getData());
    return { data, data + block.getSize() };
}

/** Records what arrives; tells when the connection went. */
class RecordingConnection final : public BridgeConnection
{
public:
    // Disconnects here, before the mutex, events and message list are destroyed, so a callback
    // that arrives during teardown still finds them intact.
    ~RecordingConnection() override { disconnect(); }

    // Returns a copy taken under the lock, because messageReceived appends from whatever thread
    // delivers payloads while the test reads.
    std::vector<juce::MemoryBlock> received()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return messages;
    }

    // gotMessage is signalled after each stored payload; lost is signalled on each loss report,
    // and the tests wait on it with a timeout.
    juce::WaitableEvent gotMessage, lost;
    // Counts loss reports, so the tests can check that a loss is reported exactly once however
    // many times disconnect is called.
    std::atomic<int> timesLost { 0 };
    // Records whether the last loss was reported from the reader thread or from the thread that
    // called disconnect.
    std::atomic<bool> lostOnReader { false };

private:
    void connectionMade() override {}

    void connectionLost() override
    {
        lostOnReader = isReaderThread();
        ++timesLost;
        lost.signal();
    }

    void messageReceived (const juce::MemoryBlock& payload) override
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            messages.push_back (payload);
        }
        gotMessage.signal();
    }

    std::mutex mutex;
    std::vector<juce::MemoryBlock> messages;
};

/** A raw peer: a loopback listener and the socket it accepted, spoken to in bytes. */
struct RawPeer
{
    juce::StreamingSocket listener;
    std::unique_ptr<juce::StreamingSocket> accepted;

    int listen()
    {
        // Port 0 lets the system pick a free port; getBoundPort returns the one it chose, for the
        // connection to dial.
        EXPECT_TRUE (listener.createListener (0, "127.0.0.1"));
        return listener.getBoundPort();
    }

    bool accept()
    {
        // Blocks until the connection under test dials in and keeps the accepted socket for raw
        // byte traffic.
        accepted.reset (listener.waitForNextConnection());
        return accepted != nullptr;
    }

    void send (const std::vector<juce::uint8>& bytes)
    {
        // Uses the raw handle with MSG_NOSIGNAL, so writing to a closed connection fails the
        // assertion instead of raising SIGPIPE.
        ASSERT_EQ (::send (accepted->getRawSocketHandle(), bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t) bytes.size());
    }

    std::vector<juce::uint8> receive (size_t numBytes)
    {
        // Loops because recv may return fewer bytes than asked. On close or error it stops and
        // returns only what arrived, so a short frame fails the comparison.
        std::vector<juce::uint8> bytes (numBytes);
        size_t got = 0;

        while (got < numBytes)
        {
            const auto n = ::recv (accepted->getRawSocketHandle(), bytes.data() + got, numBytes - got, 0);
            if (n <= 0)
                break;
            got += (size_t) n;
        }

        bytes.resize (got);
        return bytes;
    }
};

// <getNumPrograms messageID="42"/> as a frame, written out by hand: magic, P = 80,
// "VC2!", L = 71, the declaration with its trailing blank, the element, a 0 byte.
const char* const getNumProgramsFrame =
    "2c9eb4f2" "50000000" "56433221" "47000000"
    "3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d225554462d38223f3e20"
    "3c6765744e756d50726f6772616d73206d65737361676549443d223432222f3e"
    "00";

// Checks both directions against one 88-byte frame: an 8-byte header of magic and little-endian
// size 80, then an 80-byte payload of marker (4), count 71 (4), text 39 + 32 = 71 and one zero
// byte.
TEST (BridgeWire, FramesAMessageAsTheOtherEndExpectsAndReadsOneBack)
{
    RawPeer peer;
    const int port = peer.listen();
    RecordingConnection connection;

    ASSERT_TRUE (connection.connectToSocket ("127.0.0.1", port, 1000));
    ASSERT_TRUE (peer.accept());

    juce::XmlElement request ("getNumPrograms");
    request.setAttribute ("messageID", 42);
    const auto expected = bytesFromHex (getNumProgramsFrame);
    // Guards the fixture itself: 8 header bytes + 4 + 4 + 71 + 1 = 88.
    ASSERT_EQ (expected.size(), 88u);

    ASSERT_TRUE (connection.sendMessage (BridgeXml::toBridgePayload (request)));
    EXPECT_EQ (peer.receive (88), expected);

    // The same bytes the other way come out as the element.
    peer.send (expected);
    ASSERT_TRUE (connection.gotMessage.wait (2000));
    const auto messages = connection.received();
    ASSERT_EQ (messages.size(), 1u);
    // The delivered payload is the frame without its 8 header bytes, so magic and size never reach
    // messageReceived.
    EXPECT_EQ (bytesOf (messages[0]), std::vector<juce::uint8> (expected.begin() + 8, expected.end()));

    // Parses the delivered payload back into the element to check that tag and messageID survive
    // the trip.
    const auto element = BridgeXml::fromBridgePayload (messages[0].getData(), messages[0].getSize());
    ASSERT_NE (element, nullptr);
    EXPECT_TRUE (element->hasTagName ("getNumPrograms"));
    EXPECT_EQ (element->getIntAttribute ("messageID"), 42);
    EXPECT_EQ (connection.timesLost.load(), 0);
}

struct MalformedFrame
{
    const char* name;
    const char* hex;          // sent, then the peer closes unless keepOpen
    // With keepOpen the peer stays connected, so the connection must detect the bad bytes itself
    // rather than reacting to end of stream.
    bool keepOpen;
};

class BridgeWireMalformed : public ::testing::TestWithParam<MalformedFrame> {};

// For each bad frame: a single loss report, detected on the reader thread, nothing delivered, and
// sending refused afterwards.
TEST_P (BridgeWireMalformed, EndsTheConnectionOnceWithoutDeliveringAnything)
{
    RawPeer peer;
    const int port = peer.listen();
    RecordingConnection connection;
    ASSERT_TRUE (connection.connectToSocket ("127.0.0.1", port, 1000));
    ASSERT_TRUE (peer.accept());

    peer.send (bytesFromHex (GetParam().hex));

    if (! GetParam().keepOpen)
        peer.accepted->close();

    ASSERT_TRUE (connection.lost.wait (3000));
    EXPECT_FALSE (connection.isConnected());
    EXPECT_TRUE (connection.received().empty());
    EXPECT_TRUE (connection.lostOnReader.load());
    // Any send after the loss must return false rather than write to a dead socket.
    EXPECT_FALSE (connection.sendMessage (juce::MemoryBlock (4, true)));

    // A disconnect after the reader already reported the loss must not report it a second time.
    connection.disconnect();
    EXPECT_EQ (connection.timesLost.load(), 1);
}

// Sizes are little-endian. f0ffff7f is 0x7ffffff0, just under 2 GiB; 01000004 is 0x04000001, one
// byte past 64 MiB. The cut-short cases close mid-frame, and EndOfStream closes before any byte.
INSTANTIATE_TEST_SUITE_P (Frames, BridgeWireMalformed, ::testing::Values (
    MalformedFrame { "BadMagic",         "2c9eb4f3" "05000000" "0102030405", true },
    MalformedFrame { "SizeNearTwoGiB",   "2c9eb4f2" "f0ffff7f", true },
    MalformedFrame { "SizeJustOverCap",  "2c9eb4f2" "01000004", true },
    MalformedFrame { "HeaderCutShort",   "2c9eb4f2" "05", false },
    MalformedFrame { "PayloadCutShort",  "2c9eb4f2" "05000000" "0102", false },
    MalformedFrame { "EndOfStream",      "", false }),
    [] (const auto& info) { return std::string (info.param.name); });

// Checks that the reader does not reserve a payload's announced size up front; 0000c003 is
// 0x03c00000, which is 60 MiB.
TEST (BridgeWire, APayloadSizeAloneTakesNoMemory)
{
    RawPeer peer;
    const int port = peer.listen();
    RecordingConnection connection;
    ASSERT_TRUE (connection.connectToSocket ("127.0.0.1", port, 1000));
    ASSERT_TRUE (peer.accept());

    // mallinfo2's hblkhd (bytes in mmapped blocks) plus uordblks (bytes allocated from the arena)
    // approximates the process's heap use; the test compares it before and after.
    const auto before = mallinfo2();

    // 60 MiB announced, 100 bytes sent: the reader must wait for the rest without taking 60 MiB.
    auto frame = bytesFromHex ("2c9eb4f2" "0000c003");
    frame.resize (frame.size() + 100, 0x55);
    peer.send (frame);
    // Gives the reader thread time to take the header and the 100 bytes before heap use is
    // measured again.
    juce::Thread::sleep (200);

    const auto during = mallinfo2();
    const auto grownBytes = (long long) (during.hblkhd + during.uordblks) - (long long) (before.hblkhd + before.uordblks);
    EXPECT_LT (grownBytes, 4 * 1024 * 1024);
    // A size this large but still accepted leaves the connection open, waiting for the rest of the
    // payload.
    EXPECT_TRUE (connection.isConnected());

    peer.accepted->close();
    ASSERT_TRUE (connection.lost.wait (3000));
    EXPECT_TRUE (connection.received().empty());
}

TEST (BridgeWire, DisconnectReportsTheLossOnceOnTheDisconnectingThreadAndSendingFailsQuietly)
{
    RawPeer peer;
    const int port = peer.listen();
    RecordingConnection connection;
    ASSERT_TRUE (connection.connectToSocket ("127.0.0.1", port, 1000));
    ASSERT_TRUE (peer.accept());

    // The second disconnect must be harmless: timesLost stays at 1 and the handle stays at -1.
    connection.disconnect();
    connection.disconnect();
    EXPECT_EQ (connection.timesLost.load(), 1);
    EXPECT_FALSE (connection.isConnected());
    EXPECT_EQ (connection.getSocketHandle(), -1);

    // A peer that closed: sending fails instead of raising SIGPIPE (which would end this test).
    RecordingConnection second;
    // Reuses the same listener: a second connection, which the peer then closes from its end.
    ASSERT_TRUE (second.connectToSocket ("127.0.0.1", port, 1000));
    ASSERT_TRUE (peer.accept());
    peer.accepted->close();
    ASSERT_TRUE (second.lost.wait (3000));
    // One mebibyte of zeros, sent to a peer that is already gone.
    const juce::MemoryBlock big (1 << 20, true);
    EXPECT_FALSE (second.sendMessage (big));
}

TEST (BridgeWire, PayloadsFromThePeerAreReadOnlyWhenWellFormed)
{
    // Builds a payload the way the frame fixture lays it out: marker, little-endian 32-bit count
    // (declared or the text's length), text, then a zero byte. A declared count can lie about the
    // text that follows.
    auto payloadOf = [] (const char* text, int declaredLength = -1)
    {
        const auto length = (juce::uint32) (declaredLength >= 0 ? declaredLength : (int) std::strlen (text));
        juce::MemoryBlock block;
        block.append ("VC2!", 4);
        juce::uint8 count[4];
        AudioPipeBlock::writeLittleEndian32 (count, length);
        block.append (count, 4);
        block.append (text, std::strlen (text));
        // The empty literal's terminator supplies the single trailing zero byte.
        block.append ("", 1);
        return block;
    };

    const auto good = payloadOf ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <getParameter index=\"3\" messageID=\"-7\"/>");
    const auto element = BridgeXml::fromBridgePayload (good.getData(), good.getSize());
    ASSERT_NE (element, nullptr);
    EXPECT_EQ (element->getIntAttribute ("messageID"), -7);

    struct Row { const char* name; juce::MemoryBlock payload; };
    // Each row must yield nullptr. The first lacks the marker, the second ends before the count,
    // and the UTF-8 row uses 0xC0, which never starts a valid UTF-8 sequence.
    const Row refused[] = {
        { "not binary XML",   juce::MemoryBlock ("<a/>\0\0\0\0\0\0", 10) },
        { "too short",        juce::MemoryBlock ("VC2!", 4) },
        { "no text",          payloadOf ("", 0) },
        { "broken UTF-8",     payloadOf ("<a b=\"\xc0\xaf\"/>") },
        { "a DTD",            payloadOf ("<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>") },
        { "not XML",          payloadOf ("hello") },
    };

    for (const auto& row : refused)
        EXPECT_EQ (BridgeXml::fromBridgePayload (row.payload.getData(), row.payload.getSize()), nullptr) << row.name;

    // A count past the end is clamped to the bytes present, as JUCE's own reader does.
    const auto longCount = payloadOf ("<a x=\"1\"/>", 5000);
    EXPECT_NE (BridgeXml::fromBridgePayload (longCount.getData(), longCount.getSize()), nullptr);
}

// The 83-byte block header for 2 channels of 4 samples and a play head with a distinct
// value in every field, written out by hand.
const char* const blockHeaderFixture =
    "02000000" "04000000"
    "0000000000605840"      // bpm 97.5
    "07000000" "08000000"   // 7/8
    "141a99be1c000000"      // 123456789012 samples
    "0000000000189a40"      // 1670 s
    "000000000000d03f"      // edit origin 0.25
    "000000008013b040"      // ppq 4115.5
    "000000000010b040"      // last bar 4112
    "01" "01"               // playing, recording
    "0000000000002040"      // loop 8 ..
    "0000000000003040"      // .. 16
    "01";                   // looping

// Every field holds a distinct non-default value, so a swapped or skipped field in the layout
// shows up as a mismatch.
AudioPipeBlock::PlayHeadRecord distinctPlayHead()
{
    AudioPipeBlock::PlayHeadRecord record;
    record.bpm = 97.5;
    record.timeSigNumerator = 7;
    record.timeSigDenominator = 8;
    record.timeInSamples = 123456789012;
    record.timeInSeconds = 1670.0;
    record.editOriginTime = 0.25;
    record.ppqPosition = 4115.5;
    record.ppqPositionOfLastBarStart = 4112.0;
    record.isPlaying = true;
    record.isRecording = true;
    record.ppqLoopStart = 8.0;
    record.ppqLoopEnd = 16.0;
    record.isLooping = true;
    return record;
}

// The header layout is 4 + 4 + 8 + 4 + 4 + 8 × 5 + 1 + 1 + 8 + 8 + 1 = 83 bytes, with integers and
// doubles little-endian and flags as single bytes.
TEST (AudioPipeBlockLayout, HeaderMatchesTheHandWrittenBytesBothWays)
{
    const auto expected = bytesFromHex (blockHeaderFixture);
    ASSERT_EQ ((int) expected.size(), AudioPipeBlock::headerBytes);
    ASSERT_EQ (AudioPipeBlock::headerBytes, 83);

    // Pre-filled with 0xee so that any byte writeHeader fails to write differs from the fixture.
    std::vector<juce::uint8> written (AudioPipeBlock::headerBytes, 0xee);
    AudioPipeBlock::writeHeader (written.data(), 2, 4, distinctPlayHead());
    EXPECT_EQ (written, expected);

    int channels = 0, samples = 0;
    AudioPipeBlock::PlayHeadRecord read;
    ASSERT_TRUE (AudioPipeBlock::readHeader (expected.data(), channels, samples, read));
    EXPECT_EQ (channels, 2);
    EXPECT_EQ (samples, 4);
    EXPECT_TRUE (read == distinctPlayHead());

    // Through JUCE's position type and back: nothing lost, and no position gives the defaults.
    EXPECT_TRUE (AudioPipeBlock::PlayHeadRecord::fromPosition (read.toPosition()) == distinctPlayHead());
    // A default-constructed position carries no optional fields, so fromPosition falls back to 120
    // bpm, 4/4 and not playing.
    const auto defaults = AudioPipeBlock::PlayHeadRecord::fromPosition ({});
    EXPECT_EQ (defaults.bpm, 120.0);
    EXPECT_EQ (defaults.timeSigNumerator, 4);
    EXPECT_EQ (defaults.timeSigDenominator, 4);
    EXPECT_FALSE (defaults.isPlaying);
}

// writeHeader writes any counts it is given; readHeader is where the limits are enforced.
TEST (AudioPipeBlockLayout, HeaderCountsOutsideTheLimitsAreRefused)
{
    struct Row { int channels, samples; bool ok; };
    // From these rows, channels 0 to 64 and samples 0 to 1 << 20 are accepted, including zero; one
    // past either bound, or a negative count, is refused.
    const Row rows[] = { { 0, 0, true }, { 64, 1 << 20, true }, { 65, 4, false }, { -1, 4, false },
                         { 2, (1 << 20) + 1, false }, { 2, -4, false } };

    for (const auto& row : rows)
    {
        std::vector<juce::uint8> bytes (AudioPipeBlock::headerBytes);
        AudioPipeBlock::writeHeader (bytes.data(), row.channels, row.samples, {});
        int c = 0, n = 0;
        AudioPipeBlock::PlayHeadRecord record;
        EXPECT_EQ (AudioPipeBlock::readHeader (bytes.data(), c, n, record), row.ok) << row.channels << " x " << row.samples;
    }
}

// A note-on at sample 3 and a 6-byte SysEx at sample 40, in MidiBuffer's own layout.
const char* const midiFixture =
    "03000000" "0300" "903c64"
    "28000000" "0600" "f07e7f0901f7";

// Each MidiBuffer record is a 4-byte little-endian sample position, a 2-byte little-endian size,
// then the event bytes; 0x28 is position 40.
TEST (AudioPipeBlockLayout, MidiStorageIsMidiBuffersOwnLayout)
{
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
    const juce::uint8 sysex[] = { 0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7 };
    midi.addEvent (sysex, 6, 40);

    const auto expected = bytesFromHex (midiFixture);
    EXPECT_EQ (std::vector<juce::uint8> (midi.data.begin(), midi.data.end()), expected);

    juce::MidiBuffer read;
    // Space is reserved up front, and the read must then reproduce the fixture exactly.
    read.ensureSize (expected.size());
    // The 64 is the block's sample count; positions 3 and 40 lie below it.
    ASSERT_TRUE (AudioPipeBlock::readMidiStorage (expected.data(), (int) expected.size(), 64, read));
    EXPECT_EQ (std::vector<juce::uint8> (read.data.begin(), read.data.end()), expected);
}

// The first record claims 5 bytes but holds a 3-byte note-on. Positions 40 then 16 arrive out of
// order, and the expected buffer, built with addEvent, keeps them in time order.
TEST (AudioPipeBlockLayout, MidiStorageIsStoredAsMidiBufferWouldStoreEachEvent)
{
    // A note-on declared with two bytes too many, then events out of time order: each is
    // stored as MidiBuffer::addEvent stores it, not copied byte for byte.
    const auto bytes = bytesFromHex ("03000000" "0500" "903c640000"
                                     "28000000" "0300" "803c00"
                                     "10000000" "0300" "903e64");
    juce::MidiBuffer expected;
    expected.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
    expected.addEvent (juce::MidiMessage::noteOff (1, 60, (juce::uint8) 0), 40);
    expected.addEvent (juce::MidiMessage::noteOn (1, 62, (juce::uint8) 100), 16);

    juce::MidiBuffer read;
    ASSERT_TRUE (AudioPipeBlock::readMidiStorage (bytes.data(), (int) bytes.size(), 64, read));
    EXPECT_EQ (std::vector<juce::uint8> (read.data.begin(), read.data.end()),
               std::vector<juce::uint8> (expected.data.begin(), expected.data.end()));
}

// Every row has one valid record followed by a broken one. The read must return false yet keep the
// first record. Positions must fall in [0, numSamples): 0x40 equals 64 and ffffffff is -1.
TEST (AudioPipeBlockLayout, MalformedMidiStorageKeepsOnlyTheValidPrefix)
{
    const auto valid = std::string ("03000000" "0300" "903c64");

    struct Row { const char* name; std::string tailHex; int numSamples; };
    const Row rows[] = {
        { "size past the end",        "05000000" "0900" "903c64",        64 },
        { "position at N",            "40000000" "0300" "903c64",        64 },
        { "negative position",        "ffffffff" "0300" "903c64",        64 },
        { "empty event",              "05000000" "0000",                 64 },
        { "header cut short",         "050000",                          64 },
    };

    for (const auto& row : rows)
    {
        const auto bytes = bytesFromHex ((valid + row.tailHex).c_str());
        juce::MidiBuffer read;
        EXPECT_FALSE (AudioPipeBlock::readMidiStorage (bytes.data(), (int) bytes.size(), row.numSamples, read)) << row.name;
        EXPECT_EQ (std::vector<juce::uint8> (read.data.begin(), read.data.end()), bytesFromHex (valid.c_str())) << row.name;
    }

    juce::MidiBuffer none;
    // No bytes at all counts as valid storage and leaves the buffer empty.
    EXPECT_TRUE (AudioPipeBlock::readMidiStorage (nullptr, 0, 64, none));
    EXPECT_TRUE (none.isEmpty());
}

/** MIDI storage written record by record, as MidiBuffer keeps it. */
struct MidiStorage
{
    std::vector<juce::uint8> bytes;

    MidiStorage& add (int position, const std::vector<juce::uint8>& event)
    {
        // Little-endian 4-byte position, then 2-byte size; the size is truncated to 16 bits, as in
        // the record format.
        const juce::uint8 header[] = { (juce::uint8) position, (juce::uint8) (position >> 8), (juce::uint8) (position >> 16),
                                       (juce::uint8) (position >> 24), (juce::uint8) event.size(), (juce::uint8) (event.size() >> 8) };
        bytes.insert (bytes.end(), header, header + 6);
        bytes.insert (bytes.end(), event.begin(), event.end());
        return *this;
    }
};

// Size must be at least 1, since front and back are written. The result starts with 0xf0, ends
// with 0xf7 and is filled with 0x11 in between.
std::vector<juce::uint8> sysExOfSize (int size)
{
    std::vector<juce::uint8> event ((size_t) size, 0x11);
    event.front() = 0xf0;
    event.back() = 0xf7;
    return event;
}

// Records of 3-byte events take 9 bytes and the 2-byte program change takes 8. A note-on with
// velocity 0 also stops a note in MIDI.
const std::vector<juce::uint8> noteOff { 0x80, 60, 0 }, noteOnAtZero { 0x91, 62, 0 }, noteOn { 0x90, 64, 100 },
                               controller { 0xb0, 7, 100 }, programChange { 0xc0, 5 };

// input is what fitMidiStorage receives, expected is what it must yield, and dropped is how many
// events it must report removed.
struct FitCase
{
    const char* name;
    MidiStorage input, expected;
    int dropped;
};

/** sysExRecord: the record bytes of a 2048-byte SysEx; the limit holds 127 of them. */
constexpr int sysExBytes = 2048, sysExRecord = sysExBytes + 6, sysExThatFit = AudioPipeBlock::maxMidiBytes / sysExRecord;

// Lets each case fill input and expected in one lambda, often through a shared loop over both.
FitCase fitCase (const char* name, std::function<void (MidiStorage& in, MidiStorage& out)> build, int dropped)
{
    FitCase c { name, {}, {}, dropped };
    build (c.input, c.expected);
    return c;
}

void PrintTo (const FitCase& c, std::ostream* os) { *os << c.name; }

class AudioPipeBlockFit : public ::testing::TestWithParam<FitCase> {};

TEST_P (AudioPipeBlockFit, KeepsWhatStopsNotesInTimeOrderAndDropsTheLargestFirst)
{
    const auto& c = GetParam();
    // The scratch buffer is sized to the limit and pre-filled with 0xee, and toSend may point into
    // it. dropped starts at -1 so that a call which never sets it fails.
    std::vector<juce::uint8> scratch ((size_t) AudioPipeBlock::maxMidiBytes, 0xee);
    const juce::uint8* toSend = nullptr;
    int dropped = -1;
    test::AllocationCounter counter;     // it runs on the audio thread
    // Returns the byte count and sets toSend and dropped through reference parameters.
    const int numBytes = AudioPipeBlock::fitMidiStorage (c.input.bytes.data(), (int) c.input.bytes.size(), scratch.data(), toSend, dropped);
    EXPECT_EQ (counter.count(), 0u);

    ASSERT_NE (toSend, nullptr);
    ASSERT_LE (numBytes, AudioPipeBlock::maxMidiBytes);
    EXPECT_EQ (std::vector<juce::uint8> (toSend, toSend + numBytes), c.expected.bytes);
    EXPECT_EQ (dropped, c.dropped);

    // When nothing is dropped, the input itself must go out, with no copy into scratch.
    if (c.dropped == 0)
    {
        EXPECT_EQ (toSend, c.input.bytes.data()) << "what fits goes as it is, uncopied";
    }
}

INSTANTIATE_TEST_SUITE_P (Blocks, AudioPipeBlockFit, ::testing::Values (
    fitCase ("FitsAsItIs", [] (auto& in, auto& out)
    {
        for (auto* s : { &in, &out })
            s->add (0, noteOn).add (3, sysExOfSize (100)).add (9, noteOff);
    }, 0),
    fitCase ("ExactlyAtTheLimit", [] (auto& in, auto& out)
    {
        // Sizes the last SysEx so that 127 records plus its own 6-byte header and body total
        // exactly maxMidiBytes, which must still pass untouched.
        const int last = AudioPipeBlock::maxMidiBytes - sysExThatFit * sysExRecord - 6;
        for (auto* s : { &in, &out })
        {
            for (int i = 0; i < sysExThatFit; ++i)
                s->add (i, sysExOfSize (sysExBytes));
            s->add (200, sysExOfSize (last));
        }
    }, 0),
    fitCase ("NoteOffsBehindASysExBurst", [] (auto& in, auto& out)
    {
        // 200 SysEx, then the short messages behind them: those all stay, and as many of
        // the earliest SysEx as leave room for them.
        const int keptSysEx = (AudioPipeBlock::maxMidiBytes - 5 * 9 - 8) / sysExRecord;
        // The short messages need 5 × 9 + 8 = 53 bytes, so as many earliest SysEx records as fit
        // in the remaining bytes survive, and the rest of the 200 are dropped.
        for (int i = 0; i < 200; ++i)
        {
            in.add (i, sysExOfSize (sysExBytes));
            if (i < keptSysEx)
                out.add (i, sysExOfSize (sysExBytes));
        }
        for (auto* s : { &in, &out })
            s->add (300, noteOff).add (300, noteOnAtZero).add (301, controller).add (302, programChange).add (303, noteOff).add (303, noteOn);
    }, 200 - (AudioPipeBlock::maxMidiBytes - 5 * 9 - 8) / sysExRecord),
    fitCase ("LargestGoFirstWhateverTheirTime", [] (auto& in, auto& out)
    {
        // Four SysEx of 65000 bytes among 300 small ones: one large one has to go, the last.
        for (int i = 0; i < 300; ++i)
        {
            // Each step adds a 70-byte record and a 9-byte one: 300 × 79 = 23,700 bytes. The four
            // large ones add 4 × 65,006 = 260,024, for 283,724 in all. Without the one at 180 the
            // total is 218,718.
            for (auto* s : { &in, &out })
                s->add (i, sysExOfSize (64));
            // Large SysEx go in at steps 0, 60, 120 and 180. The expected output keeps the first
            // three, so among equally large events the latest is dropped.
            if (i % 60 == 0 && i < 240)
            {
                in.add (i, sysExOfSize (65000));
                if (i < 180)
                    out.add (i, sysExOfSize (65000));
            }
            for (auto* s : { &in, &out })
                s->add (i, noteOff);
        }
    }, 1),
    fitCase ("NoteOffsAloneOverTheLimit", [] (auto& in, auto& out)
    {
        // Past all reason: other short messages go before any note-off, then the last note-offs.
        const int noteOffsThatFit = AudioPipeBlock::maxMidiBytes / 9;
        // The expected output holds only the first maxMidiBytes / 9 note-offs. Every controller
        // goes, one per multiple of 1000 in [0, N + 100), which is (N + 100 + 999) / 1000 of them,
        // and the last 100 note-offs go too.
        for (int i = 0; i < noteOffsThatFit + 100; ++i)
        {
            in.add (i, noteOff);
            if (i < noteOffsThatFit)
                out.add (i, noteOff);
            if (i % 1000 == 0)
                in.add (i, controller);
        }
    }, 100 + (AudioPipeBlock::maxMidiBytes / 9 + 100 + 999) / 1000)),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (LocalPeerLookup, FindsThisUserBehindOwnLoopbackSockets)
{
    RawPeer peer;
    const int port = peer.listen();

    // Both ends of the loopback socket belong to this process, so the owner found must be the
    // effective user ID.
    EXPECT_EQ (LocalPeer::uidOfLoopbackListener (port), std::optional<uid_t> (::geteuid()));

    RecordingConnection connection;
    ASSERT_TRUE (connection.connectToSocket ("127.0.0.1", port, 1000));
    ASSERT_TRUE (peer.accept());
    EXPECT_EQ (LocalPeer::uidOfLoopbackPeer (peer.accepted->getRawSocketHandle()), std::optional<uid_t> (::geteuid()));
    // Looked up from either end, the peer is this same process.
    EXPECT_EQ (LocalPeer::uidOfLoopbackPeer (connection.getSocketHandle()), std::optional<uid_t> (::geteuid()));

    // Nothing listens any more; a descriptor that is no socket has no peer.
    connection.disconnect();
    peer.accepted.reset();
    peer.listener.close();
    EXPECT_EQ (LocalPeer::uidOfLoopbackListener (port), std::nullopt);
    // Once the listener is closed, the port has no owner to find.
    EXPECT_EQ (LocalPeer::uidOfLoopbackPeer (STDIN_FILENO), std::nullopt);
}

} // namespace
} // namespace varnibox
