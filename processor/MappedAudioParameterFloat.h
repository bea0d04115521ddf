#pragma once

#include "engine/AudioProcessorGraph.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace varnibox
{

/** One of the processor's 256 generic host parameters ("param1" to "param256", 0 to 1,
    default 0.5), whose name and value texts follow the node parameter it is mapped to.

    The mapping (node, parameter number, name the host sees) is written on the message
    thread, or on a plug-in's thread in learn mode, while the host reads names and texts
    from threads of its own. The three members therefore change together under a small
    spin lock that is held only to copy or swap them, never around a call into a node or
    the host; readers always see one whole mapping and one whole name.
*/
class MappedAudioParameterFloat : public juce::AudioParameterFloat
{
public:
    using NodePtr = AudioProcessorGraph::Node::Ptr;

    /** Host parameter `number` (1 to 256) has the identifier and name "param" + number. */
    explicit MappedAudioParameterFloat (int number);
    ~MappedAudioParameterFloat() override;

    /** Sets the value and tells the host, when it differs from the current one. */
    MappedAudioParameterFloat& operator= (float newValue)   { juce::AudioParameterFloat::operator= (newValue); return *this; }

    /** Maps onto `node`'s parameter `parameterNumber` (1-based; past the node's parameter
        count: its send amount). With a node and a number of at least 1 the name becomes
        "<parameter name, at most 50 characters> (<node position>: <processor name>)", with
        "Dry/Wet" as the parameter name for the send amount; a node with no parameter number
        gives the name the parameter was made with; no node keeps the name.

        `nodePosition` is the node's 1-based place in the node list, the number the mapping
        record holds and the editor's node list shows: the node's ID would be a second
        number for the same node, and they part as soon as a cell is replaced.
        Returns true when the name changed.  [[ message_thread, or a node's thread in learn mode ]] */
    bool setMapping (NodePtr node, int nodePosition, int parameterNumber);

    /** Unmaps, and gives the parameter back the name it was created with. Returns true
        when the name changed.  [[ message_thread, or a node's thread in learn mode ]] */
    bool clearMapping();

    NodePtr getMappedNode() const;
    int getParameterNumber() const;

    /** The name the host is given, cut to maximumStringLength characters.  [[ any thread ]] */
    juce::String getName (int maximumStringLength) const override;

    /** The mapped node parameter's own text for `normalisedValue`; without a mapped node
        parameter, the value with three decimals.  [[ any thread ]] */
    juce::String getText (float normalisedValue, int maximumStringLength) const override;

    static constexpr int maxBaseNameLength = 50;

private:
    bool swapIn (NodePtr node, int parameterNumber, const juce::String* newName);

    const juce::String initialName;

    juce::SpinLock mappingLock;
    NodePtr mappedNode;
    int parameterNumber = 0;
    juce::String displayName;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MappedAudioParameterFloat)
};

} // namespace varnibox
