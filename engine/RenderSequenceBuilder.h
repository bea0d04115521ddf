#pragma once

#include "engine/RenderPlan.h"

namespace varnibox
{

/** Works out how the graph is rendered: the order of the nodes, which pool buffer carries
    each channel, the gain, delay, copy and mix steps in front of every node, and the
    latency at the audio output node.

    Latency compensation: each node's inputs are delayed so that all of them line up with
    its latest one; that latency is stored in the node's "inputLatency" property. Sources
    with a gain or a delay are copied before being changed whenever anything else still
    reads them.
*/
class RenderSequenceBuilder
{
public:
    using Node = AudioProcessorGraph::Node;

    /** Plans the rendering of these nodes, given in the graph's order. The caller holds the
        graph's connection lock. Writes each node's "inputLatency"; touches nothing else.
        Connections to nodes that are not in the list are ignored. */
    static RenderPlan build (const std::vector<Node::Ptr>& nodes, int oversamplingFactor);
};

} // namespace varnibox
