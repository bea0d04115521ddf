#include "tests/outofprocess/FakeBridge.h"

#include "tests/outofprocess/BridgeClientTestRig.h"

#include "graph/ScopedSigPipeBlock.h"
#include "outofprocess/bridge/AudioPipeBlock.h"
#include "outofprocess/bridge/BridgeConnection.h"
#include "outofprocess/bridge/BridgeXml.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <unistd.h>

namespace varnibox::test
{

namespace
{

// Shared by every FakeBridge in the process, so successive handshakes, even from different fakes,
// get different pipe indices.
std::atomic<int> pipeCounter { 0 };

// Four bytes as an unsigned little-endian value: bytes 01 02 00 00 give 0x0201 = 513.
juce::uint32 readLE32 (const juce::uint8* p)
{
    return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24);
}

} // namespace

FakeBridge::FakeBridge()
{
    keepAudioPipesInTestHome();
    listener = std::make_unique<juce::StreamingSocket>();

    // Up to 50 candidates until one listens; if none does, listenPort stays 0. Worked: pid 1000
    // gives 20000 + 7000 = 27000 on attempt 0 and 27131 on attempt 1; every candidate lies in
    // 20000..39999.
    for (int attempt = 0; attempt < 50 && listenPort == 0; ++attempt)
    {
        // Ports above the usual ephemeral range's start, away from 8005/8006.
        const int candidate = 20000 + (int) ((::getpid() * 7 + attempt * 131) % 20000);

        if (listener->createListener (candidate, "127.0.0.1"))
            listenPort = candidate;
        else
            listener = std::make_unique<juce::StreamingSocket>();
    }

    // Started only after the port search, so acceptLoop works on the listener that was actually
    // bound.
    acceptThread = std::thread ([this] { acceptLoop(); });
}

FakeBridge::~FakeBridge()
{
    // Set before anything is closed, so that when the reads below fail, acceptLoop's loops see
    // stopping and exit instead of waiting for another connection.
    stopping = true;
    // Closing the listener makes waitForNextConnection return null, which ends acceptLoop.
    listener->close();
    // Closing the client makes readFrame fail, so the per-connection loop ends too.
    closeClient();

    if (acceptThread.joinable())
        acceptThread.join();

    // Last, after the accept thread is joined, because acceptLoop also calls stopPipe; this way
    // only one thread ever joins pipeThread.
    stopPipe();
}

BridgeClientOptions FakeBridge::clientOptions (int replyWaitMs) const
{
    // The port is this fake's; the program file does not exist, and the short pipe and launch
    // timeouts make failure cases end quickly.
    BridgeClientOptions o;
    o.port = listenPort;
    o.programFile = juce::File ("/nonexistent/Relaybox");
    o.timeouts.replyWaitMs = replyWaitMs;
    o.timeouts.pipeIoMs = 300;
    o.timeouts.pipeOpenMs = 300;
    o.timeouts.launchWindowMs = 500;
    return o;
}

void FakeBridge::acceptLoop()
{
    while (! stopping.load())
    {
        // Blocks until a client connects; null once the listener is closed, which ends the thread.
        std::unique_ptr<juce::StreamingSocket> accepted (listener->waitForNextConnection());

        if (accepted == nullptr)
            return;

        ++acceptCount;
        // A raw pointer for reading without clientLock, so sendRaw can write while this thread
        // waits on a read. closeClient only closes the socket, so the pointer stays valid until
        // the next accept replaces client.
        juce::StreamingSocket* socket = accepted.get();
        {
            const std::lock_guard<std::mutex> l (clientLock);
            client = std::move (accepted);
        }

        juce::MemoryBlock payload;

        // A frame that does not decode as XML is dropped and the connection goes on; a bad header
        // or size ends the connection.
        while (! stopping.load() && readFrame (*socket, payload))
        {
            if (auto xml = BridgeXml::fromBridgePayload (payload.getData(), payload.getSize()))
                handle (*xml);
        }

        // When the client goes, its pipe goes with it, and the loop waits for the next connection,
        // which acceptCount then counts.
        closeClient();
        stopPipe();
    }
}

bool FakeBridge::readFrame (juce::StreamingSocket& socket, juce::MemoryBlock& payload)
{
    juce::uint8 header[8];

    // The header is 8 bytes: the magic, then the payload size, both little-endian; a short read or
    // wrong magic ends the connection.
    if (socket.read (header, 8, true) != 8 || readLE32 (header) != BridgeConnection::magic)
        return false;

    const auto size = readLE32 (header + 4);

    // Anything above 16 MiB ends the connection rather than being allocated.
    if (size > 16 * 1024 * 1024)
        return false;

    payload.setSize (size);
    // A zero-size payload is a valid frame that needs no second read.
    return size == 0 || socket.read (payload.getData(), (int) size, true) == (int) size;
}

void FakeBridge::handle (const juce::XmlElement& request)
{
    {
        // Recorded before the script runs, so tags, count and waitForRequest see the request even
        // if the script sends nothing back.
        const std::lock_guard<std::mutex> l (recordLock);
        requests.push_back (std::make_unique<juce::XmlElement> (request));
    }
    recorded.notify_all();

    // A script that returns false, like no script, leaves the request to the default answer.
    if (script && script (*this, request))
        return;

    defaultAnswer (request);
}

void FakeBridge::reply (const juce::XmlElement& request, const std::function<void (juce::XmlElement&)>& fill)
{
    // The answer carries the request's tag and messageID; a request without messageID gets 0.
    juce::XmlElement answer (request.getTagName());
    answer.setAttribute ("messageID", request.getIntAttribute ("messageID"));

    if (fill)
        fill (answer);

    sendXml (answer);
}

void FakeBridge::defaultAnswer (const juce::XmlElement& r)
{
    const auto tag = r.getTagName();
    const int index = r.getIntAttribute ("index");

    if (tag == "SendPluginName")
    {
        // With failCreation the answer only says creationFailed; no pipe is made and
        // currentPipeIndex keeps its old value.
        if (failCreation)
            return reply (r, [] (juce::XmlElement& a) { a.setAttribute ("creationFailed", "1"); });

        // Worked: pid 4321 and the first handshake give 700000 + 321 * 100 + 1 = 732101; the next
        // handshake gives 732102.
        const int idx = 700000 + (::getpid() % 1000) * 100 + ++pipeCounter;
        // Any pipe of an earlier handshake is stopped first, so at most one pipe thread runs.
        stopPipe();

        // In noPipe mode, or if createNew fails, the reply still names idx although no pipe
        // exists.
        if (pipeMode != PipeMode::noPipe)
        {
            auto p = std::make_shared<AudioPipe>();

            if (p->createNew (idx))
            {
                pipe = p;
                pipeStop = false;
                // The thread holds its own reference to the pipe; stopPipe joins it before
                // releasing pipe.
                pipeThread = std::thread ([this, p] { pipeLoop (p); });
            }
        }

        currentPipeIndex = idx;

        // The attributes are read from the public fields when the answer is built, so a test sets
        // them before the client asks.
        return reply (r, [this, idx] (juce::XmlElement& a)
        {
            a.setAttribute ("pluginIndex", idx);
            a.setAttribute ("latency", latency);
            a.setAttribute ("numInputBuses", numInputBuses);
            a.setAttribute ("numMainInputChannels", mainIns);
            a.setAttribute ("numMainOutputChannels", mainOuts);
            a.setAttribute ("numSideInputChannels", sideIns);
            a.setAttribute ("name", "FakePlug");
            a.setAttribute ("acceptsMidi", 1);
            a.setAttribute ("producesMidi", 1);

            juce::PluginDescription d;
            d.name = "FakePlug";
            d.pluginFormatName = descriptionFormat;
            d.isInstrument = isInstrument;
            d.fileOrIdentifier = "/fake/FakePlug";
            a.addChildElement (d.createXml().release());
        });
    }

    // Each tag below gets a fixed value or one derived from the request's index, e.g. getParameter
    // with index 2 answers 0.125 * 3 = 0.375 and getParameterName answers "Param2".
    if (tag == "getNumParameters")          return reply (r, [this] (auto& a) { a.setAttribute ("numParameters", numParameters); });
    if (tag == "getParameterName")          return reply (r, [index] (auto& a) { a.setAttribute ("parameterName", "Param" + juce::String (index)); });
    if (tag == "getParameterID")            return reply (r, [index] (auto& a) { a.setAttribute ("parameterID", "id" + juce::String (index)); });
    if (tag == "getParameter")              return reply (r, [index] (auto& a) { a.setAttribute ("parameter", 0.125 * (index + 1)); });
    if (tag == "getParameterText")          return reply (r, [index] (auto& a) { a.setAttribute ("parameterText", "text" + juce::String (index)); });
    if (tag == "getParameterDefaultValue")  return reply (r, [] (auto& a) { a.setAttribute ("parameterDefaultValue", 0.75); });
    if (tag == "isParameterAutomatable")    return reply (r, [] (auto& a) { a.setAttribute ("parameterAutomatable", 0); });
    if (tag == "isMetaParameter")           return reply (r, [] (auto& a) { a.setAttribute ("metaParameter", 1); });
    if (tag == "getNumPrograms")            return reply (r, [] (auto& a) { a.setAttribute ("numPrograms", 5); });
    if (tag == "getCurrentProgram")         return reply (r, [] (auto& a) { a.setAttribute ("currentProgram", 2.7); });
    if (tag == "getProgramName")            return reply (r, [index] (auto& a) { a.setAttribute ("programName", "Prog" + juce::String (index)); });
    if (tag == "getTailLengthSeconds")      return reply (r, [] (auto& a) { a.setAttribute ("tailLengthSeconds", 1.5); });
    if (tag == "prepareToPlay")             return reply (r, [this] (auto& a) { a.setAttribute ("latencySamples", latency); });
    if (tag == "getEditorSize")             return reply (r, [] (auto& a) { a.setAttribute ("width", 640); a.setAttribute ("height", 480); });
    if (tag == "getStateInformation")       return reply (r, [this] (auto& a) { a.addTextElement (state.toBase64Encoding()); });

    // setStateInformation gets no answer, and neither does any tag not listed here.
    if (tag == "setStateInformation")
        state.fromBase64Encoding (r.getAllSubText());
}

void FakeBridge::sendPayload (const juce::MemoryBlock& payload)
{
    // The frame is the 8-byte header followed by the payload, so a 100-byte payload is written as
    // 108 bytes in one sendRaw.
    juce::MemoryBlock frame;
    juce::uint8 header[8];
    AudioPipeBlock::writeLittleEndian32 (header, BridgeConnection::magic);
    AudioPipeBlock::writeLittleEndian32 (header + 4, (juce::uint32) payload.getSize());
    frame.append (header, 8);
    frame.append (payload.getData(), payload.getSize());
    sendRaw (frame.getData(), frame.getSize());
}

void FakeBridge::sendXml (const juce::XmlElement& e)
{
    sendPayload (BridgeXml::toBridgePayload (e));
}

void FakeBridge::sendRaw (const void* data, size_t numBytes)
{
    // The lock keeps the frames of concurrent senders from interleaving and keeps client from
    // being replaced mid-write.
    const std::lock_guard<std::mutex> l (clientLock);

    // The client may have gone with an answer still on its way: a write to its closed
    // socket must fail here, not raise SIGPIPE in the test program.
    const ScopedSigPipeBlock noSigPipe;

    // With no client yet, the bytes are dropped.
    if (client != nullptr)
        client->write (data, (int) numBytes);
}

void FakeBridge::closeClient()
{
    const std::lock_guard<std::mutex> l (clientLock);

    // Closed but kept, so acceptLoop's pointer to the socket stays valid.
    if (client != nullptr)
        client->close();
}

std::vector<juce::String> FakeBridge::tags()
{
    const std::lock_guard<std::mutex> l (recordLock);
    // A copy taken under the lock, so the caller can read it while the accept thread goes on
    // recording.
    std::vector<juce::String> t;

    for (auto& r : requests)
        t.push_back (r->getTagName());

    return t;
}

std::unique_ptr<juce::XmlElement> FakeBridge::lastRequest (const juce::String& tag)
{
    const std::lock_guard<std::mutex> l (recordLock);

    // Newest first; the caller gets its own copy, or null when no request had the tag.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
        if ((*it)->getTagName() == tag)
            return std::make_unique<juce::XmlElement> (**it);

    return {};
}

// Takes recordLock through tags, so it must not be called with recordLock held.
int FakeBridge::count (const juce::String& tag)
{
    int n = 0;

    for (auto& t : tags())
        n += t == tag ? 1 : 0;

    return n;
}

bool FakeBridge::waitForRequest (const juce::String& tag, int timeoutMs, int occurrences)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    // Rechecks after each notification, since one notification may be for another tag.
    while (count (tag) < occurrences)
    {
        std::unique_lock<std::mutex> l (recordLock);

        if (recorded.wait_until (l, deadline) == std::cv_status::timeout)
        {
            // Unlocked first because count takes recordLock itself; the last check still catches a
            // request that came just before the deadline.
            l.unlock();
            return count (tag) >= occurrences;
        }
    }

    return true;
}

void FakeBridge::stopPipe()
{
    // Set first so pipeLoop's loop ends, at the latest after its current wait or read times out.
    pipeStop = true;

    // Joined before the pipe is closed, so the thread never works on a closed pipe it still
    // expects to use.
    if (pipeThread.joinable())
        pipeThread.join();

    if (pipe != nullptr)
        pipe->close();

    pipe.reset();
}

void FakeBridge::pipeLoop (std::shared_ptr<AudioPipe> p)
{
    // Waits up to 3 s for prepareToPlay, then closes the pipe without serving any block.
    if (pipeMode == PipeMode::closeBeforeBlock)
    {
        // Once the client has surely opened it (it prepares after the handshake).
        waitForRequest ("prepareToPlay", 3000);
        p->close();
        return;
    }

    std::vector<float> samples;
    std::vector<juce::uint8> midi;

    while (! pipeStop.load())
    {
        juce::uint8 header[AudioPipeBlock::headerBytes];

        // Polled every 50 ms so that pipeStop is seen while no block comes.
        if (! p->waitUntilReadable (50))
            continue;

        if (! p->readExactly (header, sizeof (header), 1000))
            return;

        int channels = 0, numSamples = 0;
        AudioPipeBlock::PlayHeadRecord ph;

        // The header gives the channel count, the samples per channel and a play-head record; a
        // header it rejects ends the thread.
        if (! AudioPipeBlock::readHeader (header, channels, numSamples, ph))
            return;

        // Channel-major: channel c starts at c * numSamples, e.g. channel 1 of a 64-sample block
        // at index 64.
        samples.resize ((size_t) (channels * numSamples));
        const juce::uint8 ack = 1;

        for (int c = 0; c < channels; ++c)
        {
            // Four bytes per float sample; each channel read is acknowledged with one byte before
            // the next is sent.
            if (! p->readExactly (samples.data() + c * numSamples, numSamples * 4, 1000))
                return;

            if (pipeMode == PipeMode::stallAfterFirstChannel)
            {
                // Neither acknowledges channel 0 nor reads further, until stopPipe.
                while (! pipeStop.load())
                    std::this_thread::sleep_for (std::chrono::milliseconds (5));
                return;
            }

            p->writeExactly (&ack, 1, 1000);
        }

        juce::uint8 sizeField[4];

        if (! p->readExactly (sizeField, 4, 1000))
            return;

        // The incoming MIDI block is a 4-byte little-endian size followed by that many bytes.
        midi.resize (readLE32 (sizeField));

        if (! midi.empty() && ! p->readExactly (midi.data(), (int) midi.size(), 1000))
            return;

        if (pipeMode == PipeMode::lateOutput)
            std::this_thread::sleep_for (std::chrono::milliseconds (lateByMs));

        for (int c = 0; c < channels; ++c)
        {
            for (int i = 0; i < numSamples; ++i)
                samples[(size_t) (c * numSamples + i)] *= gain;

            juce::uint8 clientAck = 0;

            // Each output channel must be acknowledged by the client with one byte; a missing
            // acknowledgement ends the thread.
            if (! p->writeExactly (samples.data() + c * numSamples, numSamples * 4, 1000)
                || ! p->readExactly (&clientAck, 1, 1000))
                return;
        }

        ++blocksServed;    // before the last field, which lets the client return

        if (pipeMode == PipeMode::hugeMidiCount)
        {
            // Only the size field is sent, with no bytes behind it.
            AudioPipeBlock::writeLittleEndian32 (sizeField, 0x7fffffff);
            p->writeExactly (sizeField, 4, 1000);
        }
        else if (pipeMode == PipeMode::malformedMidi)
        {
            const juce::uint8 bad[] = { 0, 0, 0, 0, 200, 0, 0x90, 60, 100 };   // says 200 bytes, has 3
            AudioPipeBlock::writeLittleEndian32 (sizeField, sizeof (bad));
            p->writeExactly (sizeField, 4, 1000);
            p->writeExactly (bad, sizeof (bad), 1000);
        }
        else
        {
            // The MIDI block is returned exactly as it came.
            AudioPipeBlock::writeLittleEndian32 (sizeField, (juce::uint32) midi.size());
            p->writeExactly (sizeField, 4, 1000);

            if (! midi.empty())
                p->writeExactly (midi.data(), (int) midi.size(), 1000);
        }
    }
}

} // namespace varnibox::test
