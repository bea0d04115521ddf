/*
 * Implements a host parameter whose name and value text come from a graph node's parameter.
 * setMapping and clearMapping build the new name outside the lock and hand it to swapIn, which
 * swaps node, number and name under the spin lock. getName and getText copy what they need under
 * the same lock and do their work after releasing it. Every node reference this object lets go of
 * passes through releaseNodeOnMessageThread.
 */
#include "processor/MappedAudioParameterFloat.h"

namespace varnibox
{

MappedAudioParameterFloat::MappedAudioParameterFloat (int number)
    : juce::AudioParameterFloat (juce::ParameterID { "param" + juce::String (number), 1 },
                                 "param" + juce::String (number),
                                 juce::NormalisableRange<float> (0.0f, 1.0f, 0.0f, 1.0f),
                                 0.5f),
      initialName ("param" + juce::String (number)),
      displayName (initialName)
{
}

MappedAudioParameterFloat::~MappedAudioParameterFloat()
{
    // The last mapped node goes through the same hand-off as every node this class lets go of.
    AudioProcessorGraph::releaseNodeOnMessageThread (std::move (mappedNode));
}

bool MappedAudioParameterFloat::setMapping (NodePtr node, int nodePosition, int number)
{
    // A null name tells swapIn to keep the displayed name while it clears the node and sets the
    // number.
    if (node == nullptr)
        return swapIn (std::move (node), number, nullptr);

    // A node without a parameter drives nothing: the host sees the plain name again
    // rather than the name of whatever it drove before.
    if (number < 1)
        return swapIn (std::move (node), number, &initialName);

    // The name is built before the lock is taken: it asks the node's processor.
    juce::String baseName ("Dry/Wet");
    auto* processor = node->getProcessor();
    const auto& params = processor->getParameters();

    // A number past the parameter count keeps "Dry/Wet": with 4 parameters, number 5 at position 2
    // on a processor named "Comp" gives "Dry/Wet (2: Comp)".
    if (number <= params.size())
        baseName = params[number - 1]->getName (maxBaseNameLength);

    const auto newName = baseName + " (" + juce::String (nodePosition) + ": " + processor->getName() + ")";
    return swapIn (std::move (node), number, &newName);
}

bool MappedAudioParameterFloat::clearMapping()
{
    return swapIn (nullptr, 0, &initialName);
}

bool MappedAudioParameterFloat::swapIn (NodePtr node, int number, const juce::String* newName)
{
    juce::String oldName;    // the previous name and node die after the lock is released
    bool nameChanged = false;

    {
        const juce::SpinLock::ScopedLockType sl (mappingLock);
        // After the swap, `node` holds the previous node, which is released once the lock is gone.
        std::swap (mappedNode, node);
        parameterNumber = number;

        // An identical name leaves displayName alone and makes the result false, so the result
        // reports only a real change.
        if (newName != nullptr && *newName != displayName)
        {
            oldName = displayName;
            displayName = *newName;
            nameChanged = true;
        }
    }

    AudioProcessorGraph::releaseNodeOnMessageThread (std::move (node));
    return nameChanged;
}

MappedAudioParameterFloat::NodePtr MappedAudioParameterFloat::getMappedNode() const
{
    const juce::SpinLock::ScopedLockType sl (mappingLock);
    return mappedNode;
}

int MappedAudioParameterFloat::getParameterNumber() const
{
    const juce::SpinLock::ScopedLockType sl (mappingLock);
    return parameterNumber;
}

juce::String MappedAudioParameterFloat::getName (int maximumStringLength) const
{
    juce::String name;
    {
        const juce::SpinLock::ScopedLockType sl (mappingLock);
        name = displayName;    // shares the text: no allocation under the lock
    }
    return name.substring (0, maximumStringLength);
}

juce::String MappedAudioParameterFloat::getText (float normalisedValue, int maximumStringLength) const
{
    NodePtr node;
    int number = 0;
    {
        const juce::SpinLock::ScopedLockType sl (mappingLock);
        node = mappedNode;
        number = parameterNumber;
    }

    // The mapped parameter's text is used only when the number lies within the node's parameter
    // count. The send amount and an unmapped parameter fall back to three decimals, so 0.5 gives
    // "0.500".
    const auto* params = node != nullptr ? &node->getProcessor()->getParameters() : nullptr;
    auto text = (params != nullptr && number >= 1 && number <= params->size())
                    ? (*params)[number - 1]->getText (normalisedValue, maximumStringLength)
                    : juce::String (normalisedValue, 3);

    // The local copy kept the node alive while its parameter was asked; it is let go through the
    // same hand-off as in swapIn.
    AudioProcessorGraph::releaseNodeOnMessageThread (std::move (node));
    return text;
}

} // namespace varnibox
