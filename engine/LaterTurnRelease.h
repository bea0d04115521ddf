#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace varnibox
{

/** Destroys a hosted VST3 plug-in on a later turn of the message loop than the one that lets
    it go.

    JUCE's VST3 hosting shares one run loop between all its plug-ins: through it a plug-in's
    open editor has the message loop watch descriptors of its own, and it is freed with the
    last VST3 plug-in. One turn of the message loop first gathers the callbacks of every
    ready descriptor, then calls them one after the other. When one of them closes the last
    VST3 editor and destroys its plug-in (a client leaving the bridge program, a node removed
    from the network with its window open), a callback gathered for a descriptor of that
    editor still comes after it in the same turn, and runs into the freed run loop.
    Closing an editor takes its descriptors out of the loop, so no later turn gathers them:
    the plug-in is destroyed there, once the loop has gathered afresh.

    Anything but a VST3 plug-in goes at once, and so does one let go off the message thread
    (where no turn is under way). Whatever still waits when JUCE shuts down goes then. */
class LaterTurnRelease
{
public:
    /** Takes the processor and destroys it now or on a later turn.  [[ any_thread ]] */
    static void release (std::unique_ptr<juce::AudioProcessor>);

    /** How many plug-ins wait for their turn.  [[ message_thread ]] */
    static int getNumWaiting();
};

} // namespace varnibox
