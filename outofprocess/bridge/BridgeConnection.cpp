/*
 * Carries length-prefixed messages over one TCP socket, with a dedicated reader thread for each
 * connection. Each frame is an 8-byte header, holding the magic and the little-endian payload
 * length, followed by the payload. start checks the peer, configures the socket, calls
 * connectionMade and launches the reader. The reader calls messageReceived for each frame, and
 * connectionLost is called once when the stream ends or disconnect runs. sendMutex serialises
 * senders, fdMutex keeps shutdown from racing a descriptor swap, and lifeMutex serialises start
 * against disconnect.
 */
#include "outofprocess/bridge/BridgeConnection.h"

#include "outofprocess/bridge/AudioPipeBlock.h"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace varnibox
{

namespace
{

// Set only inside readLoop, so isReaderThread is true on the reader thread of any
// BridgeConnection.
thread_local bool onBridgeReaderThread = false;

// A peer that stops reading must not hold a sender for ever; a frame cut by this
// ends the connection, since the stream cannot be resumed mid-frame.
constexpr int sendTimeoutSeconds = 10;

// recv returning 0 (the peer closed) or any error other than EINTR ends the frame with false.
bool receiveExactly (int fd, void* dest, size_t numBytes) noexcept
{
    auto* bytes = static_cast<char*> (dest);

    while (numBytes > 0)
    {
        const auto got = ::recv (fd, bytes, numBytes, 0);

        if (got > 0)
        {
            bytes += got;
            numBytes -= (size_t) got;
        }
        else if (got < 0 && errno == EINTR)
        {
            continue;
        }
        else
        {
            return false;
        }
    }

    return true;
}

// TCP_NODELAY sends small frames at once. SO_SNDTIMEO makes a blocked sendmsg fail after 10 s, and
// sendMessage then shuts the socket. Failures of either setsockopt are ignored.
void configureSocket (int fd) noexcept
{
    const int one = 1;
    ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));

    timeval timeout {};
    timeout.tv_sec = sendTimeoutSeconds;
    ::setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof (timeout));
}

} // namespace

BridgeConnection::BridgeConnection (juce::String readerThreadName)
    : threadName (std::move (readerThreadName))
{
}

// Clearing lostPending first keeps the reader's notifyLostOnce from calling connectionLost during
// teardown. The shutdown wakes the reader so that the join can return.
BridgeConnection::~BridgeConnection()
{
    // The derived part is gone: nothing may call back into it now. A connection is never
    // destroyed from its own reader's callbacks.
    lostPending = false;
    connected = false;
    shutdownSocket();

    if (reader.joinable())
    {
        if (reader.get_id() == std::this_thread::get_id())
            reader.detach();
        else
            reader.join();
    }
}

bool BridgeConnection::connectToSocket (const juce::String& host, int port, int timeoutMs)
{
    if (connected)
        return false;

    auto newSocket = std::make_unique<juce::StreamingSocket>();

    if (! newSocket->connect (host, port, timeoutMs))
        return false;

    return start (std::move (newSocket));
}

bool BridgeConnection::adoptSocket (std::unique_ptr<juce::StreamingSocket> acceptedSocket)
{
    if (acceptedSocket == nullptr || ! acceptedSocket->isConnected() || acceptedSocket->getRawSocketHandle() < 0)
        return false;

    return start (std::move (acceptedSocket));
}

bool BridgeConnection::start (std::unique_ptr<juce::StreamingSocket> newSocket)
{
    const std::lock_guard<std::recursive_mutex> life (lifeMutex);

    if (connected)
        return false;

    if (reader.joinable())
    {
        // The previous connection's reader has ended or is ending; it cannot be joined from itself.
        if (reader.get_id() == std::this_thread::get_id())
            return false;

        reader.join();
    }

    // The peer is checked before any member changes, so a refused socket is released when
    // newSocket goes out of scope.
    if (! isPeerAcceptable (newSocket->getRawSocketHandle()))
        return false;

    configureSocket (newSocket->getRawSocketHandle());

    {
        // The locks are taken in the same order, sendMutex then fdMutex, as in disconnect, so the
        // two cannot deadlock each other.
        const std::lock_guard<std::mutex> send (sendMutex);
        const std::lock_guard<std::mutex> fdLock (fdMutex);
        socket = std::move (newSocket);
        socketFd = socket->getRawSocketHandle();
    }

    connected = true;
    // Arms the single loss report. connectionMade runs before the reader exists, so it always
    // precedes the first messageReceived.
    lostPending = true;
    connectionMade();

    reader = std::thread ([this] { readLoop(); });
    return true;
}

void BridgeConnection::disconnect()
{
    std::thread finishedReader;
    bool onOwnReader = false;

    {
        const std::lock_guard<std::recursive_mutex> life (lifeMutex);
        connected = false;
        shutdownSocket();

        if (reader.joinable())
        {
            if (reader.get_id() == std::this_thread::get_id())
                onOwnReader = true;
            else
                finishedReader = std::move (reader);
        }
    }

    // Not under lifeMutex: the reader may be in a callback that disconnects too.
    if (finishedReader.joinable())
        finishedReader.join();

    // Does nothing if the reader already reported the loss.
    notifyLostOnce();

    // The reader reads from the descriptor until it ends; close it only once it has.
    if (! onOwnReader)
    {
        // On the reader's own thread the socket stays open. The next start (after joining) or the
        // destructor releases it.
        const std::lock_guard<std::mutex> send (sendMutex);
        const std::lock_guard<std::mutex> fdLock (fdMutex);
        socketFd = -1;
        socket.reset();
    }
}

bool BridgeConnection::sendMessage (const juce::MemoryBlock& payload)
{
    if (! connected || payload.getSize() > maxPayloadBytes)
        return false;

    const std::lock_guard<std::mutex> send (sendMutex);
    const int fd = socketFd.load();

    // Rechecked under sendMutex because disconnect may have cleared the descriptor since the
    // unlocked test.
    if (fd < 0 || ! connected)
        return false;

    juce::uint8 header[8];
    AudioPipeBlock::writeLittleEndian32 (header, magic);
    AudioPipeBlock::writeLittleEndian32 (header + 4, (juce::uint32) payload.getSize());

    iovec parts[2];
    parts[0] = { header, sizeof (header) };
    parts[1] = { const_cast<void*> (payload.getData()), payload.getSize() };
    int firstPart = 0;

    while (firstPart < 2)
    {
        msghdr message {};
        message.msg_iov = parts + firstPart;
        message.msg_iovlen = (size_t) (2 - firstPart);

        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
        const auto sent = ::sendmsg (fd, &message, MSG_NOSIGNAL);

        if (sent < 0)
        {
            if (errno == EINTR)
                continue;

            // A frame cut short cannot be resumed: end the connection, the reader reports it.
            shutdownSocket();
            return false;
        }

        // Skips the parts sent whole, then trims the first part left. For example, with a 200-byte
        // payload and 108 bytes sent, the header's 8 bytes are skipped and the payload part is
        // advanced by 100, leaving 100 bytes.
        auto remaining = (size_t) sent;

        while (firstPart < 2 && remaining >= parts[firstPart].iov_len)
            remaining -= parts[firstPart++].iov_len;

        if (firstPart < 2)
        {
            parts[firstPart].iov_base = static_cast<char*> (parts[firstPart].iov_base) + remaining;
            parts[firstPart].iov_len -= remaining;
        }
    }

    return true;
}

bool BridgeConnection::isReaderThread() noexcept
{
    return onBridgeReaderThread;
}

int BridgeConnection::getSocketHandle() const noexcept
{
    return socketFd.load();
}

void BridgeConnection::readLoop()
{
    onBridgeReaderThread = true;
    // Linux limits thread names to 15 bytes plus the terminator.
    pthread_setname_np (pthread_self(), threadName.substring (0, 15).toRawUTF8());

    juce::MemoryBlock payload;

    while (readFrame (payload))
        messageReceived (payload);

    connected = false;
    shutdownSocket();
    notifyLostOnce();
}

bool BridgeConnection::readFrame (juce::MemoryBlock& payload)
{
    const int fd = socketFd.load();
    juce::uint8 header[8];

    if (fd < 0 || ! receiveExactly (fd, header, sizeof (header)))
        return false;

    // A wrong magic or an oversized length ends the connection, since the stream has no way to
    // find the next frame.
    if (juce::ByteOrder::littleEndianInt (header) != magic)
        return false;

    const auto size = (size_t) juce::ByteOrder::littleEndianInt (header + 4);

    if (size > maxPayloadBytes)
        return false;

    // Grown as the bytes arrive: a size field by itself takes no memory.
    constexpr size_t firstChunk = 64 * 1024;
    // For example, with size 1000000 the buffer grows 65536, 131072, 262144, 524288, then 1000000.
    // Each recv asks for at most 1 MiB.
    payload.setSize (juce::jmin (size, firstChunk), false);
    size_t received = 0;

    while (received < size)
    {
        if (received == payload.getSize())
            payload.setSize (juce::jmin (size, received * 2), false);

        const auto chunk = juce::jmin (payload.getSize() - received, firstChunk * 16);
        const auto got = ::recv (fd, static_cast<char*> (payload.getData()) + received, chunk, 0);

        if (got > 0)
            received += (size_t) got;
        else if (! (got < 0 && errno == EINTR))
            return false;
    }

    return true;
}

// Uses shutdown, not close, so the descriptor stays valid while the reader is in recv; the reader
// then sees end-of-stream and finishes.
void BridgeConnection::shutdownSocket() noexcept
{
    const std::lock_guard<std::mutex> fdLock (fdMutex);
    const int fd = socketFd.load();

    if (fd >= 0)
        ::shutdown (fd, SHUT_RDWR);
}

void BridgeConnection::notifyLostOnce()
{
    // exchange makes sure only one of the reader, disconnect or the destructor path ever calls
    // connectionLost.
    if (lostPending.exchange (false))
        connectionLost();
}

} // namespace varnibox
