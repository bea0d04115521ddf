#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace varnibox
{

/** One end of a bridge connection: frames of "magic, payload size, payload" (both uint32
    little-endian, magic 0xf2b49e2c) over a loopback TCP socket, the framing that JUCE's
    InterprocessConnection speaks.

    Unlike JUCE's class, which the other end may still use, this one:
    - names its reader thread as asked ("VELK IPC" by default), so code can tell it apart;
    - treats a bad magic, a size above maxPayloadBytes, a short header or payload as the
      end of the connection and says so through connectionLost(), instead of ending the
      reader silently or allocating whatever size the peer wrote;
    - grows a payload's buffer only as its bytes arrive, so a size field alone takes no memory;
    - sends with MSG_NOSIGNAL (a dead peer never raises SIGPIPE) and serialises senders.

    A derived class must call disconnect() in its own destructor, so that no callback runs
    into a half-destroyed object. */
class BridgeConnection
{
public:
    explicit BridgeConnection (juce::String readerThreadName = "VELK IPC");
    virtual ~BridgeConnection();

    /** Connects to host:port; on success calls connectionMade() on this thread, then starts
        the reader. False when already connected or the connection failed.  [[ any_thread ]] */
    bool connectToSocket (const juce::String& host, int port, int timeoutMs);

    /** Takes over an accepted socket (server side); as connectToSocket after the connect.  [[ any_thread ]] */
    bool adoptSocket (std::unique_ptr<juce::StreamingSocket> acceptedSocket);

    /** Closes the connection; connectionLost() runs once if it was connected. Joins the
        reader unless called on it. Idempotent.  [[ any_thread ]] */
    void disconnect();

    bool isConnected() const noexcept     { return connected.load(); }

    /** Sends one frame. False when not connected or the socket failed (which ends the
        connection).  [[ any_thread ]] */
    bool sendMessage (const juce::MemoryBlock& payload);

    /** True on the reader thread of any BridgeConnection. */
    static bool isReaderThread() noexcept;

    /** The connected socket's descriptor, -1 when there is none (for peer checks). */
    int getSocketHandle() const noexcept;

    static constexpr juce::uint32 magic = 0xf2b49e2c;
    static constexpr juce::uint32 maxPayloadBytes = 64 * 1024 * 1024;

protected:
    /** Asked with the new socket before the connection counts as made: false drops the
        socket, and connectToSocket / adoptSocket return false.  [[ the connecting thread ]] */
    virtual bool isPeerAcceptable (int /*socketFd*/)    { return true; }
    /** [[ the connecting thread ]] */
    virtual void connectionMade() = 0;
    /** Once per connection.  [[ reader_thread or the disconnecting thread ]] */
    virtual void connectionLost() = 0;
    /** One whole payload, in arrival order.  [[ reader_thread ]] */
    virtual void messageReceived (const juce::MemoryBlock& payload) = 0;

private:
    bool start (std::unique_ptr<juce::StreamingSocket>);
    void readLoop();
    bool readFrame (juce::MemoryBlock&);
    void shutdownSocket() noexcept;
    void notifyLostOnce();

    const juce::String threadName;
    std::unique_ptr<juce::StreamingSocket> socket;   // replaced only while no reader runs
    std::atomic<int> socketFd { -1 };
    std::atomic<bool> connected { false };
    std::atomic<bool> lostPending { false };
    std::mutex sendMutex;                            // one frame at a time, and the descriptor's life
    std::mutex fdMutex;                              // closing the descriptor against shutting it down
    std::recursive_mutex lifeMutex;                  // connect, adopt and disconnect
    std::thread reader;

    JUCE_DECLARE_NON_COPYABLE (BridgeConnection)
};

} // namespace varnibox
