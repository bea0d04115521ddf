#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace varnibox
{

/** What the graph document needs from the processor that owns it.

    The processor implements this; tests can give the document a small fake, or no
    host at all, and run it over a bare processing graph. Every call comes on the
    message thread, except getNodeListener() and getNodePlayHead(), which the default
    network also asks for on the thread that constructs the processor.
*/
class FilterGraphHost
{
public:
    virtual ~FilterGraphHost() = default;

    //==============================================================================
    /** Added to every node's processor once the node's initial state is in place, so the
        state the document itself applies is never reported as a user's change. */
    virtual juce::AudioProcessorListener* getNodeListener() = 0;

    /** The play head shared by every node. */
    virtual juce::AudioPlayHead* getNodePlayHead() = 0;

    //==============================================================================
    /** Host-parameter mappings address nodes by their 1-based position in the node list.
        Called when the node at `position` has just left the graph (nodesMovedDown true:
        every later node is now one position earlier), or when a cell is about to be
        filled while it had no node (nodesMovedDown false: `position` is where the new
        node will land). Mappings to `position` must be cleared (with one parameter-info
        notification to the host when any was), and with nodesMovedDown every mapping past
        it moved down by one so it keeps naming the same node. */
    virtual void nodePositionVacated (int position, bool nodesMovedDown) = 0;

    //==============================================================================
    // Settings that a graph file carries besides the network.

    struct FixedLatency
    {
        bool enabled = false;
        int samples = -1;
    };

    virtual FixedLatency getFixedLatency() const = 0;

    virtual int getRealtimeOversampling() const = 0;
    /** Suspends processing, applies the factor and prepares again. */
    virtual void setRealtimeOversampling (int factor) = 0;
    virtual int getOfflineOversampling() const = 0;
    /** Takes effect at the next preparation. */
    virtual void setOfflineOversampling (int factor) = 0;

    virtual float getTempoRatio() const = 0;
    virtual void setTempoRatio (float ratio) = 0;

    struct Mapping
    {
        int node = 0;    // 1-based node position, 0 = none
        int param = 0;   // 1-based parameter number
    };

    virtual Mapping getParameterMapping (int index) const = 0;
    virtual void setParameterMapping (int index, int node, int param, bool notify) = 0;

    /** The process-wide settings store, for the recent graph files; may be null. */
    virtual juce::PropertySet* getSettingsStore() = 0;
};

} // namespace varnibox
