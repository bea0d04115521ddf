#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace varnibox
{

/** Every wait of the bridge client, in one place so that tests can shorten them. */
struct BridgeTimeouts
{
    int connectAttemptMs = 500;      // one connect to an already running bridge
    int connectAttempts = 101;       // after starting the program
    int launchWindowMs = 10000;      // the attempts after a start are spread over this much time
    int replyWaitMs = 60000;         // a request that waits for its answer
    int pipeOpenMs = 2000;           // opening the audio pipe after the handshake
    int pipeIoMs = 500;              // one transfer of a block exchange, at the least
    int editorHandOverMs = 1000;     // from opening an editor to handing its window over, and on to asking its size
};

/** How a bridged instance finds its bridge program. The processor passes one made for
    its edition; tests point it at another port, program file or ownership check. */
struct BridgeClientOptions
{
    int port = 0;                    // the edition's port (8005 effect, 8006 instrument)
    juce::File programFile;          // File() = ~/.config/VELK/Relaybox
    BridgeTimeouts timeouts;

    enum class Listener { none, thisUser, otherUser };

    /** Who listens on the loopback port; by default read from the kernel's socket table.
        A listener of another user is never connected to: it could pose as the bridge. */
    std::function<Listener (int port)> listenerOnPort;

    /** listenerOnPort, or the kernel's answer when it is not set. */
    Listener whoListens() const;

    /** Who owns the far end of a connected socket; by default read from the kernel's
        socket table. The listener's owner is looked up before connecting, but the port may
        change hands in between: the connection itself is checked too. */
    std::function<Listener (int socketFd)> peerOfSocket;

    /** peerOfSocket, or the kernel's answer when it is not set (none: the far end is gone). */
    Listener whoIsPeer (int socketFd) const;

    /** The options for an edition's port, with the process-wide test port if one is set. */
    static BridgeClientOptions forPort (int editionPort);

    /** Makes forPort() use another port in this process (tests must not use 8005/8006);
        0 restores the edition's port. */
    static void overridePortForTests (int port);
    static void overrideTimeoutsForTests (const BridgeTimeouts&);
};

} // namespace varnibox
