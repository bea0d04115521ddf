/*
 * Builds the options a bridged instance uses to reach its bridge, applying process-wide test
 * overrides of port and timeouts. It also classifies the owner of the loopback listener or socket
 * peer as none, this user or another user.
 */
#include "outofprocess/bridge/BridgeClientOptions.h"

#include "outofprocess/bridge/LocalPeer.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace varnibox
{

namespace
{

// 0 means no override.
std::atomic<int> testPort { 0 };
std::mutex testTimeoutsLock;
// Null until overrideTimeoutsForTests is called. It is read and replaced only under
// testTimeoutsLock, so forPort copies a whole set.
std::unique_ptr<BridgeTimeouts> testTimeouts;

// Compares against the real uid from getuid. An empty optional, meaning no owner was found, gives
// none.
BridgeClientOptions::Listener listenerOwnedBy (std::optional<uid_t> owner)
{
    if (! owner.has_value())
        return BridgeClientOptions::Listener::none;

    return *owner == ::getuid() ? BridgeClientOptions::Listener::thisUser
                                : BridgeClientOptions::Listener::otherUser;
}

} // namespace

BridgeClientOptions BridgeClientOptions::forPort (int editionPort)
{
    BridgeClientOptions o;
    o.port = testPort.load() != 0 ? testPort.load() : editionPort;

    const std::lock_guard<std::mutex> l (testTimeoutsLock);

    if (testTimeouts != nullptr)
        o.timeouts = *testTimeouts;

    return o;
}

void BridgeClientOptions::overridePortForTests (int port)
{
    testPort = port;
}

void BridgeClientOptions::overrideTimeoutsForTests (const BridgeTimeouts& t)
{
    const std::lock_guard<std::mutex> l (testTimeoutsLock);
    testTimeouts = std::make_unique<BridgeTimeouts> (t);
}

BridgeClientOptions::Listener BridgeClientOptions::whoListens() const
{
    if (listenerOnPort)
        return listenerOnPort (port);

    // The injected listenerOnPort, when set, replaces the kernel lookup entirely.
    return listenerOwnedBy (LocalPeer::uidOfLoopbackListener (port));
}

BridgeClientOptions::Listener BridgeClientOptions::whoIsPeer (int socketFd) const
{
    if (peerOfSocket)
        return peerOfSocket (socketFd);

    return listenerOwnedBy (LocalPeer::uidOfLoopbackPeer (socketFd));
}

} // namespace varnibox
