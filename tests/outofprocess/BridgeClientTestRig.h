#pragma once

// Shared by the bridge client's tests: a port for a bridge of their own, the audio pipes'
// folder, and switching the diagnostic log on and reading it.

#include "outofprocess/BridgeLog.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <cstdlib>
#include <sys/stat.h>

namespace varnibox::test
{

/** A loopback port nobody listens on, chosen by the kernel, for a bridge of this test
    alone (never the editions' 8005/8006); 0 when none could be had. */
inline int freeLoopbackPort()
{
    juce::StreamingSocket probe;
    if (! probe.createListener (0, "127.0.0.1"))
        return 0;
    return probe.getBoundPort();
}

/** Points XDG_RUNTIME_DIR into this test's HOME, so the audio pipes of the test and of any
    bridge it starts (which inherits it) go away with HOME, even after a killed bridge. */
inline void keepAudioPipesInTestHome()
{
    const auto dir = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("run");
    ::mkdir (dir.getFullPathName().toRawUTF8(), 0700);
    ::setenv ("XDG_RUNTIME_DIR", dir.getFullPathName().toRawUTF8(), 1);
}

inline void switchBridgeLogOn (bool on = true)
{
    const auto file = bridgeSettingsOptions().getDefaultFile();
    file.getParentDirectory().createDirectory();
    file.replaceWithText (juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"writeBridgeLogs\" val=\"")
                          + (on ? "1" : "0") + "\"/>\n</PROPERTIES>\n");
    refreshBridgeLogSetting();
}

/** The log's texts, without their time stamps and the header. */
inline juce::StringArray bridgeLogTexts()
{
    juce::StringArray lines, texts;
    lines.addLines (bridgeLogFile().loadFileAsString());

    for (auto& l : lines)
        if (l.length() > 14 && l.substring (0, 13).containsOnly ("0123456789") && l[13] == ' ')
            texts.add (l.substring (14));

    return texts;
}

inline bool bridgeLogHas (const juce::String& text)
{
    return bridgeLogTexts().contains (text);
}

/** The first numKept of numEvents SysEx messages of 2 KiB each, spread evenly over a block:
    MIDI storage far over the audio pipe's limit in few events. Written as storage directly
    (adding events one by one takes quadratic time). */
inline juce::MidiBuffer manySysEx (int numEvents, int numSamples, int numKept = -1)
{
    constexpr int eventBytes = 2048;
    juce::MidiBuffer midi;
    midi.data.ensureStorageAllocated (numEvents * (eventBytes + 6));

    for (int i = 0; i < (numKept < 0 ? numEvents : numKept); ++i)
    {
        const auto position = (juce::uint32) ((juce::int64) i * numSamples / numEvents);
        juce::uint8 event[eventBytes + 6] = { (juce::uint8) position, (juce::uint8) (position >> 8), (juce::uint8) (position >> 16),
                                              (juce::uint8) (position >> 24), (juce::uint8) eventBytes, (juce::uint8) (eventBytes >> 8), 0xf0 };

        for (int b = 1; b < eventBytes - 1; ++b)
            event[6 + b] = (juce::uint8) ((i + b) & 0x7f);

        event[6 + eventBytes - 1] = 0xf7;
        midi.data.addArray (static_cast<const juce::uint8*> (event), (int) sizeof (event));
    }

    return midi;
}

/** Bytes of SysEx that manySysEx puts into each event's record. */
constexpr int sysExRecordBytes = 2048 + 6;

} // namespace varnibox::test
