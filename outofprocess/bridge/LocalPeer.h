#pragma once

#include <optional>

#include <sys/types.h>

namespace varnibox
{

/** Who owns the other end of a loopback TCP socket, read from the kernel's socket tables
    (/proc/net/tcp and tcp6). The bridge serves only its own user: a program of another
    user on the same machine must neither drive it nor pose as it.  [[ any_thread ]] */
namespace LocalPeer
{
    /** The owner of the socket listening on 127.0.0.1:port (or on every address);
        nullopt when nothing listens there. */
    std::optional<uid_t> uidOfLoopbackListener (int port);

    /** The owner of the socket at the far end of a connected loopback socket; nullopt when
        the descriptor is not such a socket or the far end is gone. */
    std::optional<uid_t> uidOfLoopbackPeer (int connectedSocketFd);
}

} // namespace varnibox
