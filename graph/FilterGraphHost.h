#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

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
    /** One mapping record of a host parameter. */
    struct Mapping
    {
        int node = 0;    // 1-based node position, 0 = none
        int param = 0;   // 1-based parameter number
    };

    /** Where the nodes of a restored "FILTERGRAPH" element landed. A restore skips a
        "FILTER" it cannot load, and every later node then lands one place earlier, so a
        record saved against the element must be moved with its node, or it would drive
        the next one.

        at[k] is the 1-based position now held by the node of the element's (k+1)-th
        "FILTER", or 0 when that one was skipped.
    */
    struct RestoredPositions
    {
        std::vector<int> at;

        /** The record that drives the node `saved` drove in the element: moved to the
            node's position now, or cleared when the node was skipped or the element names
            no node at that position (the restore removed every node that was there). */
        Mapping follow (Mapping saved) const
        {
            if (saved.node < 1 || saved.node > (int) at.size() || at[(size_t) saved.node - 1] < 1)
                return {};

            return { at[(size_t) saved.node - 1], saved.param };
        }
    };

    /** Host-parameter mappings address nodes by their 1-based position in the node list.
        Called when the node at `position` has just left the graph (nodesMovedDown true:
        every later node is now one position earlier), or when a cell is about to be
        filled while it had no node (nodesMovedDown false: `position` is where the new
        node will land). Mappings to `position` must be cleared (with one parameter-info
        notification to the host when a parameter's name changed), and with nodesMovedDown every mapping past
        it moved down by one so it keeps naming the same node. */
    virtual void nodePositionVacated (int position, bool nodesMovedDown) = 0;

    /** Called at the end of every restore of the network. Record i becomes
        positions.follow (savedRecords[i]); records past the end of savedRecords (a preset
        carries none, a graph file the first hundred) are the records as they are, read as
        positions in the restored element. The host is told of new parameter names once,
        and only when a name changed. */
    virtual void followRestoredNodes (const std::vector<Mapping>& savedRecords, const RestoredPositions& positions) = 0;

    //==============================================================================
    // Settings that a graph file carries besides the network.

    struct FixedLatency
    {
        bool enabled = false;
        int samples = -1;
    };

    /** The most a state or graph file may ask for: a host delays every other track by what
        it is told. About 20 s at 48 kHz, far beyond any real plug-in chain. */
    static constexpr int maxFixedLatencySamples = 1 << 20;

    virtual FixedLatency getFixedLatency() const = 0;
    /** Reports `samples` to the host through every rebuild from now on; a negative number
        switches that off. */
    virtual void setFixedLatency (int samples) = 0;

    virtual int getRealtimeOversampling() const = 0;
    /** Suspends processing, applies the factor and prepares again. */
    virtual void setRealtimeOversampling (int factor) = 0;
    virtual int getOfflineOversampling() const = 0;
    /** Takes effect at the next preparation. */
    virtual void setOfflineOversampling (int factor) = 0;

    virtual float getTempoRatio() const = 0;
    virtual void setTempoRatio (float ratio) = 0;

    /** How many mapping records (host parameters) there are. */
    static constexpr int numMappings = 256;

    virtual Mapping getParameterMapping (int index) const = 0;
    virtual void setParameterMapping (int index, int node, int param, bool notify) = 0;

    /** The process-wide settings store, for the recent graph files; may be null. */
    virtual juce::PropertySet* getSettingsStore() = 0;
};

} // namespace varnibox
