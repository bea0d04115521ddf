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
}

} // namespace varnibox::relaybox
