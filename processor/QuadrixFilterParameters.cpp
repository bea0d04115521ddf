// The processor's host parameters: mapping records, forwarding in both directions, learn.
//
// Threads. Host changes arrive on the host's thread (often the audio thread); node reports
// and gestures on whichever thread the node's plug-in reports from; mappings change on the
// message thread, or on a reporting thread in learn mode. None of these paths takes the
// callback lock: a node is found through the graph's node-list lock, which is never held
// around a call into a plug-in or the host, so a plug-in that reports while the audio
// thread renders it cannot deadlock against that block, and host automation never waits
// for one. A node reference taken here is let go through releaseNodeOnMessageThread(), so a
// node removed meanwhile is never destroyed on a host or plug-in thread.

#include "processor/QuadrixFilter.h"

#include "processor/MappedAudioParameterFloat.h"
#include "graph/FilterGraph.h"

namespace varnibox
{
namespace
{
    const juce::Identifier sendAmountId ("sendAmount");
}

void QuadrixFilter::createHostParameters()
{
    for (int i = 0; i < numParameterMappings; ++i)
    {
        auto parameter = std::make_unique<MappedAudioParameterFloat> (i + 1);
        parameter->addListener (this);
        hostParameters[(size_t) i] = parameter.get();
        addParameter (parameter.release());
    }
}

void QuadrixFilter::releaseHostParameterNodes()
{
    // Mapped nodes are let go here, with the rest of the network, on the message thread.
    for (auto* parameter : hostParameters)
    {
        if (parameter != nullptr)
        {
            parameter->removeListener (this);
            parameter->clearMapping();
        }
    }
}

MappedAudioParameterFloat* QuadrixFilter::getHostParameter (int index) const noexcept
{
    return juce::isPositiveAndBelow (index, numParameterMappings) ? hostParameters[(size_t) index] : nullptr;
}

void QuadrixFilter::tellHostParameterInfoChanged()
{
    updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withParameterInfoChanged (true));
}

//==============================================================================
FilterGraphHost::Mapping QuadrixFilter::getParameterMapping (int index) const
{
    if (! juce::isPositiveAndBelow (index, numParameterMappings))
        return {};

    const auto& m = parameterMappings[(size_t) index];
    return { (int) m.node.load(), (int) m.param.load() };
}

void QuadrixFilter::setParameterMapping (int index, int node, int param, bool notify)
{
    if (applyParameterMapping (index, node, param) && notify)
        tellHostParameterInfoChanged();
}

bool QuadrixFilter::applyParameterMapping (int index, int node, int param)
{
    if (! juce::isPositiveAndBelow (index, numParameterMappings))
        return false;

    node = juce::jmax (0, node);
    param = juce::jmax (0, param);

    auto& m = parameterMappings[(size_t) index];
    m.node = node;
    m.param = param;

    bool nameChanged = false;

    if (auto* parameter = hostParameters[(size_t) index])
    {
        auto target = node >= 1 ? getNodeAtIndexFromAnyThread (node - 1) : nullptr;

        if (target != nullptr)
            nameChanged = parameter->setMapping (target, node, param);
        else
            nameChanged = parameter->clearMapping();

        releaseNodeOnMessageThread (std::move (target));
    }

    return nameChanged;
}

void QuadrixFilter::nodePositionVacated (int position, bool nodesMovedDown)
{
    bool anyNameChanged = false;

    for (int i = 0; i < numParameterMappings; ++i)
    {
        auto& m = parameterMappings[(size_t) i];

        if (m.node == position)
        {
            anyNameChanged = applyParameterMapping (i, 0, 0) || anyNameChanged;
        }
        else if (nodesMovedDown && m.node > position)
        {
            // Still the same node, one place earlier: the name the host sees carries the
            // place, so it is made again.
            anyNameChanged = applyParameterMapping (i, m.node - 1, m.param) || anyNameChanged;
        }
    }

    if (anyNameChanged)
        tellHostParameterInfoChanged();
}

void QuadrixFilter::followRestoredNodes (const std::vector<Mapping>& savedRecords, const RestoredPositions& positions)
{
    bool anyNameChanged = false;

    for (int i = 0; i < numParameterMappings; ++i)
    {
        const auto saved = juce::isPositiveAndBelow (i, (int) savedRecords.size()) ? savedRecords[(size_t) i]
                                                                                   : getParameterMapping (i);
        const auto now = positions.follow (saved);
        anyNameChanged = applyParameterMapping (i, now.node, now.param) || anyNameChanged;
    }

    if (anyNameChanged)
        tellHostParameterInfoChanged();

    reportMappedValuesToHost();
}

void QuadrixFilter::reportMappedValuesToHost()
{
    for (int i = 0; i < numParameterMappings; ++i)
    {
        auto& m = parameterMappings[(size_t) i];
        const int position = m.node.load(), number = m.param.load();

        if (position < 1 || number < 1)
            continue;

        auto node = getNodeAtIndexFromAnyThread (position - 1);

        if (node == nullptr)
            continue;

        const auto& params = node->getProcessor()->getParameters();
        const float value = number <= params.size() ? params[number - 1]->getValue()
                                                    : (float) (double) node->properties.getWithDefault (sendAmountId, 1.0);
        releaseNodeOnMessageThread (std::move (node));

        // The value comes from the node: it is not sent back to it (for the send amount
        // that would rebuild the rendering sequence for nothing).
        auto& parameter = *hostParameters[(size_t) i];

        if (parameter.get() != value)
        {
            m.suppressEcho = true;
            parameter = value;
            m.suppressEcho = false;
        }
    }
}

//==============================================================================
int QuadrixFilter::findRecordMapping (const juce::AudioProcessor* processor, int parameterIndex) const
{
    const int position = indexOfProcessorFromAnyThread (processor) + 1;

    if (position < 1)
        return -1;

    for (int i = 0; i < numParameterMappings; ++i)
    {
        const auto& m = parameterMappings[(size_t) i];

        if (m.node.load() == position && m.param.load() == parameterIndex + 1)
            return i;
    }

    return -1;
}

void QuadrixFilter::parameterValueChanged (int index, float newValue)
{
    if (! juce::isPositiveAndBelow (index, numParameterMappings) || ! forwardingEnabled.load())
        return;

    auto& m = parameterMappings[(size_t) index];
    const int position = m.node.load();
    const int number = m.param.load();

    if (position < 1 || number < 1)
        return;

    auto node = getNodeAtIndexFromAnyThread (position - 1);

    if (node == nullptr)
        return;

    const auto& params = node->getProcessor()->getParameters();

    if (number <= params.size())
    {
        auto* target = params[number - 1];

        // A value that came from the node itself is not sent back to it.
        if (! m.suppressEcho.load() && target->getValue() != newValue)
            target->setValue (newValue);
    }
    else
    {
        // The send amount: the rebuilt rendering sequence picks it up, and keeps the
        // content of every delay line, so the change costs no gap in the audio.
        node->properties.set (sendAmountId, (double) newValue);
        triggerAsyncUpdate();

        if (filterGraph != nullptr)
            filterGraph->sendChangeMessage();
    }

    m.suppressEcho = false;
    releaseNodeOnMessageThread (std::move (node));
}

void QuadrixFilter::audioProcessorParameterChanged (juce::AudioProcessor* processor, int parameterIndex, float newValue)
{
    if (! forwardingEnabled.load())
        return;

    if (learnMode.load())
    {
        learnFromNode (processor, parameterIndex);
        return;
    }

    const int index = findRecordMapping (processor, parameterIndex);

    if (index < 0)
        return;

    auto& m = parameterMappings[(size_t) index];
    auto& parameter = *hostParameters[(size_t) index];
    const bool differs = parameter.get() != newValue;

    // The host parameter's own listener call (parameterValueChanged) sees the flag and
    // clears it. When the value does not differ nothing is sent, so nothing would clear
    // it, and the next real host change would be lost: clear it here, unless the node is
    // inside a gesture, whose flag lasts until the gesture ends.
    m.suppressEcho = true;
    parameter = newValue;

    if (! differs && ! nodeGestureOpen[(size_t) index].load())
        m.suppressEcho = false;
}

void QuadrixFilter::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor* processor, int parameterIndex)
{
    gestureFromNode (processor, parameterIndex, true);
}

void QuadrixFilter::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor* processor, int parameterIndex)
{
    gestureFromNode (processor, parameterIndex, false);
}

void QuadrixFilter::gestureFromNode (const juce::AudioProcessor* processor, int parameterIndex, bool starting)
{
    if (! forwardingEnabled.load() || learnMode.load())
        return;

    const int index = findRecordMapping (processor, parameterIndex);

    if (index < 0)
        return;

    auto& parameter = *hostParameters[(size_t) index];
    nodeGestureOpen[(size_t) index] = starting;

    if (starting)
        parameter.beginChangeGesture();
    else
        parameter.endChangeGesture();

    parameterMappings[(size_t) index].suppressEcho = starting;
}

void QuadrixFilter::learnFromNode (const juce::AudioProcessor* processor, int parameterIndex)
{
    if (findRecordMapping (processor, parameterIndex) >= 0)
        return;

    const int position = indexOfProcessorFromAnyThread (processor) + 1;

    if (position < 1)
        return;    // not one of the network's nodes

    for (int i = 0; i < numParameterMappings; ++i)
    {
        // Claimed with one atomic step, so two nodes reporting at once take two records.
        std::int32_t unmapped = 0;

        if (parameterMappings[(size_t) i].node.compare_exchange_strong (unmapped, position))
        {
            setParameterMapping (i, position, parameterIndex + 1, true);
            break;
        }
    }

    sendChangeMessage();    // the editor's map shows the new record, or that none was free
}

} // namespace varnibox
