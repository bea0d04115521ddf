#include "companions/relaybox/PipeServer.h"

#include <cstdio>

#include <pthread.h>

namespace varnibox::relaybox
{

namespace
{

// The client gives each transfer 500 ms and then stops using the pipe; waiting somewhat
// longer here only matters when it has already gone.
constexpr int transferTimeoutMs = 2000;

// How often the idle thread looks whether it should stop.
constexpr int idlePollMs = 50;

/** Appends to dest the events of src in [start, start + length) (all when length < 0),
    moved by delta samples. dest ends before them, so the bytes go on in order as they
    are: MidiBuffer::addEvents inserts one event at a time, in quadratic time. */
void appendEvents (const juce::MidiBuffer& src, int start, int length, int delta, juce::MidiBuffer& dest)
{
    for (auto it = src.findNextSamplePosition (start); it != src.cend(); ++it)
    {
        const auto event = *it;

        if (length >= 0 && event.samplePosition >= start + length)
            break;

        juce::uint8 header[6];
        AudioPipeBlock::writeLittleEndian32 (header, (juce::uint32) (event.samplePosition + delta));
        header[4] = (juce::uint8) event.numBytes;
        header[5] = (juce::uint8) (event.numBytes >> 8);
        dest.data.addArray (static_cast<const juce::uint8*> (header), (int) sizeof (header));
        dest.data.addArray (event.data, event.numBytes);
    }
}

} // namespace

PipeServer::PipeServer (juce::AudioPluginInstance& p, std::unique_ptr<AudioPipe> audioPipe)
    : plugin (p),
      pipe (std::move (audioPipe)),
      pluginChannels (juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()))
{
    // Room for the most MIDI a block carries either way, so that serving a block allocates
    // nothing however much MIDI it holds.
    midiBytes.malloc (AudioPipeBlock::maxMidiBytes);
    midiSendScratch.malloc (AudioPipeBlock::maxMidiBytes);
    midiIn.ensureSize ((size_t) AudioPipeBlock::maxMidiBytes);
    midiOut.ensureSize ((size_t) AudioPipeBlock::maxMidiBytes);
    pieceMidi.ensureSize ((size_t) AudioPipeBlock::maxMidiBytes);
    plugin.setPlayHead (&playHead);
    thread = std::thread ([this] { run(); });
}

PipeServer::~PipeServer()
{
    stopping = true;
    thread.join();
    plugin.setPlayHead (nullptr);
}

void PipeServer::run()
{
    pthread_setname_np (pthread_self(), "Relaybox pipe");

    while (! stopping)
    {
        if (! pipe->waitUntilReadable (idlePollMs))
            continue;

        // A block that fails half-way leaves the stream without a known boundary: stop
        // serving, the client falls back to passing audio through.
        if (! serveBlock())
            break;
    }

    while (! stopping)
        juce::Thread::sleep (idlePollMs);
}

bool PipeServer::serveBlock()
{
    juce::uint8 header[AudioPipeBlock::headerBytes];
    int numChannels = 0, numSamples = 0;
    AudioPipeBlock::PlayHeadRecord record;

    if (! pipe->readExactly (header, sizeof (header), transferTimeoutMs)
        || ! AudioPipeBlock::readHeader (header, numChannels, numSamples, record))
        return false;

    playHead.position = record.toPosition();

    const int numBufferChannels = juce::jmax (numChannels, pluginChannels);
    buffer.setSize (numBufferChannels, numSamples, false, false, true);
    const int channelBytes = numSamples * (int) sizeof (float);
    const juce::uint8 ack = 1;

    for (int ch = 0; ch < numChannels; ++ch)
        if (! pipe->readExactly (buffer.getWritePointer (ch), channelBytes, transferTimeoutMs)
            || ! pipe->writeExactly (&ack, 1, transferTimeoutMs))
            return false;

    juce::uint8 count[4];

    if (! pipe->readExactly (count, 4, transferTimeoutMs))
        return false;

    const auto numMidiBytes = (int) (juce::int32) juce::ByteOrder::littleEndianInt (count);
    const int numKept = juce::jmin (numMidiBytes, AudioPipeBlock::maxMidiBytes);

    if (numMidiBytes < 0 || ! pipe->readExactly (midiBytes.get(), numKept, transferTimeoutMs))
        return false;

    midiIn.clear();
    AudioPipeBlock::readMidiStorage (midiBytes.get(), numKept, numSamples, midiIn);

    // More than the limit (from a client that does not keep to it): the events past it are
    // read and dropped, so the stream stays in step and the audio is still rendered.
    if (numMidiBytes > numKept)
    {
        for (int left = numMidiBytes - numKept; left > 0;)
        {
            const int chunk = juce::jmin (left, AudioPipeBlock::maxMidiBytes);

            if (! pipe->readExactly (midiBytes.get(), chunk, transferTimeoutMs))
                return false;

            left -= chunk;
        }

        std::fprintf (stderr, "Relaybox: dropped %d MIDI bytes over the audio pipe's limit\n", numMidiBytes - numKept);
    }

    render (numChannels, numSamples);

    for (int ch = 0; ch < numChannels; ++ch)
    {
        juce::uint8 clientAck = 0;

        if (! pipe->writeExactly (buffer.getReadPointer (ch), channelBytes, transferTimeoutMs)
            || ! pipe->readExactly (&clientAck, 1, transferTimeoutMs))
            return false;
    }

    // An over-long block keeps what stops notes, as the client does on its way here.
    int droppedEvents = 0;
    const juce::uint8* midiToSend = nullptr;
    const auto numOutBytes = AudioPipeBlock::fitMidiStorage (midiOut.data.begin(), (int) midiOut.data.size(),
                                                             midiSendScratch.get(), midiToSend, droppedEvents);
    AudioPipeBlock::writeLittleEndian32 (count, (juce::uint32) numOutBytes);

    if (droppedEvents > 0)
        std::fprintf (stderr, "Relaybox: dropped %d MIDI events over the audio pipe's limit\n", droppedEvents);

    return pipe->writeExactly (count, 4, transferTimeoutMs)
        && pipe->writeExactly (midiToSend, numOutBytes, transferTimeoutMs);
}

void PipeServer::render (int numChannels, int numSamples)
{
    midiOut.clear();
    const int maxPiece = preparedBlockSamples.load();
    const juce::ScopedTryLock lock (plugin.getCallbackLock());

    if (maxPiece <= 0 || ! lock.isLocked() || plugin.isSuspended())
    {
        appendEvents (midiIn, 0, -1, 0, midiOut);   // as it came, like the audio
        return;
    }

    // Channels the client did not send, and outputs without an input, start silent.
    const int numInputs = plugin.getTotalNumInputChannels();

    for (int ch = 0; ch < pluginChannels; ++ch)
        if (ch >= numChannels || ch >= numInputs)
            buffer.clear (ch, 0, numSamples);

    for (int start = 0; start < numSamples; start += maxPiece)
    {
        const int length = juce::jmin (maxPiece, numSamples - start);
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), pluginChannels, start, length);

        pieceMidi.clear();
        appendEvents (midiIn, start, length, -start, pieceMidi);
        plugin.processBlock (piece, pieceMidi);
        appendEvents (pieceMidi, 0, length, start, midiOut);
    }
}

} // namespace varnibox::relaybox
