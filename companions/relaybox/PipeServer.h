#pragma once

#include "outofprocess/bridge/AudioPipe.h"
#include "outofprocess/bridge/AudioPipeBlock.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <thread>

namespace varnibox::relaybox
{

/** Serves one plug-in's audio pipe on a thread of its own: reads a block, renders it
    through the plug-in, writes it back.

    The plug-in is rendered only while its callback lock can be taken at once: a state
    load, program change or preparation on the message thread holds that lock, and the
    client's deadline per transfer is far shorter than some of those take, so such a block
    goes back unchanged instead. Blocks larger than the prepared size are rendered in
    pieces; channels the plug-in does not have go back as they came. */
class PipeServer
{
public:
    PipeServer (juce::AudioPluginInstance& plugin, std::unique_ptr<AudioPipe> pipe);
    ~PipeServer();

    /** The plug-in has been prepared for blocks of up to maxBlockSamples (or released,
        with 0: blocks then pass through). Call with the plug-in's callback lock held. */
    void setPrepared (int maxBlockSamples) noexcept     { preparedBlockSamples = maxBlockSamples; }

    int getPipeIndex() const noexcept                   { return pipe->getIndex(); }

private:
    class BlockPlayHead final : public juce::AudioPlayHead
    {
    public:
        juce::Optional<PositionInfo> getPosition() const override  { return position; }
        PositionInfo position;
    };

    void run();
    bool serveBlock();
    void render (int numChannels, int numSamples);

    juce::AudioPluginInstance& plugin;
    std::unique_ptr<AudioPipe> pipe;
    const int pluginChannels;
    std::atomic<int> preparedBlockSamples { 0 };
    std::atomic<bool> stopping { false };

    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midiIn, midiOut, pieceMidi;
    juce::HeapBlock<juce::uint8> midiBytes;
    juce::HeapBlock<juce::uint8> midiSendScratch;   // an over-long block's events that are kept
    BlockPlayHead playHead;

    std::thread thread;
};

} // namespace varnibox::relaybox
