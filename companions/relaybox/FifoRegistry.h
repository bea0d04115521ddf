#pragma once

#include "outofprocess/bridge/AudioPipe.h"

namespace varnibox::relaybox
{

/** The FIFOs this process has made, so that a stop signal can remove them even while the
    plug-ins that use them are still running.  [[ any_thread ]] */
namespace FifoRegistry
{
    void add (int pipeIndex);
    void remove (int pipeIndex);

    /** Unlinks every registered FIFO; the FIFOs stay usable through their open descriptors. */
    void unlinkAll();

    /** A pipe index for this process: its pid (below 2^22) times 256 plus a counter, so
        that the owner of any pipe can be told from its name. */
    int makeIndex (int counter);

    /** Removes the FIFOs that bridge processes which no longer exist left in the pipe
        directory (a bridge that was killed cannot remove its own). Only FIFOs of this
        user named as ours; a live owner's pipes and anything else are left alone, and
        links are never followed. Returns how many were removed.  [[ at start-up ]] */
    int removeLeftovers();
}

} // namespace varnibox::relaybox
