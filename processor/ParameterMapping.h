#pragma once

#include <atomic>
#include <cstdint>

namespace varnibox
{

/** Where one host parameter points: a node, by its 1-based position in the graph's node
    list, and a 1-based parameter number on it. A number past the node's parameter count
    stands for the node's send amount ("Dry/Wet").

    The host's threads, the nodes' reporting threads and the message thread all touch a
    record, so each field is one atomic value; nothing relies on two fields changing
    together.
*/
struct ParameterMapping
{
    /** Set while a value that came from the node is being handed to the host, so the
        host's synchronous echo of it is not sent back to the node. */
    std::atomic<bool> suppressEcho { false };

    /** 1-based node position; 0 = unmapped. */
    std::atomic<std::int32_t> node { 0 };

    /** 1-based parameter number; 0 = none. */
    std::atomic<std::int32_t> param { 0 };
};

} // namespace varnibox
