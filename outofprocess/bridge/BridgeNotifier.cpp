#include "outofprocess/bridge/BridgeNotifier.h"

#include <cerrno>
#include <cstring>

#include <pthread.h>

namespace varnibox
{

namespace
{

/** Orders wrap around; of two made within 2^31 notifications, the later one counts. */
bool isLater (juce::uint32 order, juce::uint32 than) noexcept
{
    return (juce::int32) (order - than) > 0;
}

juce::uint64 pack (juce::uint32 order, juce::uint32 payload) noexcept
{
    return ((juce::uint64) order << 32) | payload;
}

juce::uint32 orderOf (juce::uint64 packed) noexcept     { return (juce::uint32) (packed >> 32); }
juce::uint32 payloadOf (juce::uint64 packed) noexcept   { return (juce::uint32) packed; }

juce::uint32 bitsOf (float value) noexcept
{
    juce::uint32 bits;
    std::memcpy (&bits, &value, sizeof (bits));
    return bits;
}

float floatOf (juce::uint32 bits) noexcept
{
    float value;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}

/** Stores packed unless what is there was made later: two threads that keep at once leave
    the later one. */
void keepLater (std::atomic<juce::uint64>& slot, juce::uint64 packed) noexcept
{
    auto current = slot.load();

    while ((current == 0 || isLater (orderOf (packed), orderOf (current)))
           && ! slot.compare_exchange_weak (current, packed))
    {
    }
}

} // namespace

BridgeNotifier::BridgeNotifier (int numParameters, Send sendFunction)
    : kept (std::make_unique<Kept[]> ((size_t) juce::jmax (0, numParameters))),
      numKept (juce::jmax (0, numParameters)),
      sent ((size_t) juce::jmax (0, numParameters)),
      send (std::move (sendFunction))
{
    for (size_t i = 0; i < ring.size(); ++i)
        ring[i].turn.store (i, std::memory_order_relaxed);

    sem_init (&wakeUp, 0, 0);

    thread = std::thread ([this]
    {
        pthread_setname_np (pthread_self(), "Bridge notices");
        run();
    });
}

BridgeNotifier::~BridgeNotifier()
{
    stopping = true;
    sem_post (&wakeUp);
    thread.join();
    sem_destroy (&wakeUp);
}

void BridgeNotifier::parameterChanged (int index, float newValue) noexcept
{
    post ({ Kind::value, index, newValue });
}

void BridgeNotifier::gestureBegan (int index) noexcept
{
    post ({ Kind::gestureBegin, index });
}

void BridgeNotifier::gestureEnded (int index) noexcept
{
    post ({ Kind::gestureEnd, index });
}

void BridgeNotifier::latencyChanged (int samples) noexcept
{
    post ({ Kind::latency, 0, 0.0f, samples });
}

void BridgeNotifier::flush()
{
    const std::lock_guard<std::mutex> lock (sendLock);
    sendPending();
}

void BridgeNotifier::post (Notice n) noexcept
{
    n.order = nextOrder.fetch_add (1);

    if (! push (n))
        keep (n);

    wake();
}

bool BridgeNotifier::push (const Notice& n) noexcept
{
    // A cell's turn says whose it is: pos when free for the push at pos, pos + 1 once that
    // push has filled it, pos + ringSize once the pop at pos has emptied it again.
    auto pos = pushTurn.load (std::memory_order_relaxed);

    for (;;)
    {
        auto& cell = ring[pos % ringSize];
        const auto turn = cell.turn.load (std::memory_order_acquire);
        const auto ahead = (std::ptrdiff_t) (turn - pos);

        if (ahead == 0)
        {
            if (pushTurn.compare_exchange_weak (pos, pos + 1, std::memory_order_relaxed))
            {
                cell.notice = n;
                cell.turn.store (pos + 1, std::memory_order_release);
                return true;
            }
        }
        else if (ahead < 0)
        {
            return false;   // full: the cell still holds a notice ringSize pushes old
        }
        else
        {
            pos = pushTurn.load (std::memory_order_relaxed);
        }
    }
}

bool BridgeNotifier::pop (Notice& n) noexcept
{
    auto& cell = ring[popTurn % ringSize];

    if (cell.turn.load (std::memory_order_acquire) != popTurn + 1)
        return false;

    n = cell.notice;
    cell.turn.store (popTurn + ringSize, std::memory_order_release);
    ++popTurn;
    return true;
}

void BridgeNotifier::keep (const Notice& n) noexcept
{
    if (n.kind == Kind::latency)
    {
        keepLater (keptLatency, pack (n.order, (juce::uint32) n.samples));
        hasKeptLatency = true;
    }
    else if (juce::isPositiveAndBelow (n.index, numKept))
    {
        auto& k = kept[(size_t) n.index];

        if (n.kind == Kind::value)
        {
            keepLater (k.value, pack (n.order, bitsOf (n.value)));
            k.hasValue = true;
        }
        else
        {
            keepLater (k.gesture, pack (n.order, n.kind == Kind::gestureBegin ? 1u : 0u));
            k.hasGesture = true;
        }
    }
    else
    {
        return;     // no parameter of the plug-in's: nothing to keep it for
    }

    anyKept = true;
}

void BridgeNotifier::wake() noexcept
{
    if (! wakePending.exchange (true))
        sem_post (&wakeUp);
}

void BridgeNotifier::run()
{
    for (;;)
    {
        while (sem_wait (&wakeUp) != 0 && errno == EINTR)
        {
        }

        if (stopping)
            return;

        // Cleared before looking, so a notice posted meanwhile wakes this thread again.
        wakePending = false;

        const std::lock_guard<std::mutex> lock (sendLock);
        sendPending();
    }
}

void BridgeNotifier::sendPending()
{
    Notice n;

    while (pop (n))
        sendIfNewer (n);

    if (! anyKept.exchange (false))
        return;

    // The ring was full meanwhile: what was kept goes now, unless something later has gone
    // already through the ring.
    for (int i = 0; i < numKept; ++i)
    {
        auto& k = kept[(size_t) i];
        auto& s = sent[(size_t) i];
        const bool hasGesture = k.hasGesture.exchange (false);
        const bool hasValue = k.hasValue.exchange (false);

        if (! hasGesture && ! hasValue)
            continue;

        const auto gesture = k.gesture.load();
        const bool gestureIsLater = hasGesture && (! s.anyGesture || isLater (orderOf (gesture), s.gestureOrder));
        const bool open = payloadOf (gesture) != 0;
        const bool wasOpen = s.anyGesture && s.gestureOpen;

        if (gestureIsLater)
        {
            s.anyGesture = true;
            s.gestureOrder = orderOf (gesture);
        }

        // Only a change of the gesture's state goes, around the value: a gesture begun and
        // ended while the ring was full is no gesture to the client.
        if (gestureIsLater && open && ! wasOpen)
        {
            s.gestureOpen = true;
            sendNotice ({ Kind::gestureBegin, i });
        }

        if (hasValue)
        {
            const auto value = k.value.load();
            sendIfNewer ({ Kind::value, i, floatOf (payloadOf (value)), 0, orderOf (value) });
        }

        if (gestureIsLater && ! open && wasOpen)
        {
            s.gestureOpen = false;
            sendNotice ({ Kind::gestureEnd, i });
        }
    }

    if (hasKeptLatency.exchange (false))
    {
        const auto packed = keptLatency.load();
        sendIfNewer ({ Kind::latency, 0, 0.0f, (int) payloadOf (packed), orderOf (packed) });
    }
}

void BridgeNotifier::sendIfNewer (const Notice& n)
{
    if (n.kind == Kind::latency)
    {
        if (anyLatency && ! isLater (n.order, latencyOrder))
            return;

        anyLatency = true;
        latencyOrder = n.order;
    }
    else if (juce::isPositiveAndBelow (n.index, numKept))
    {
        auto& s = sent[(size_t) n.index];

        if (n.kind == Kind::value)
        {
            if (s.anyValue && ! isLater (n.order, s.valueOrder))
                return;

            s.anyValue = true;
            s.valueOrder = n.order;
        }
        else
        {
            if (s.anyGesture && ! isLater (n.order, s.gestureOrder))
                return;

            // Begins and ends alternate for the client, whatever was kept in between.
            const bool open = n.kind == Kind::gestureBegin;
            const bool changes = open != (s.anyGesture && s.gestureOpen);
            s.anyGesture = true;
            s.gestureOrder = n.order;
            s.gestureOpen = open;

            if (! changes)
                return;
        }
    }

    sendNotice (n);
}

void BridgeNotifier::sendNotice (const Notice& n)
{
    juce::XmlElement message (n.kind == Kind::value          ? "ParameterChanged"
                              : n.kind == Kind::gestureBegin ? "ChangeGestureBegin"
                              : n.kind == Kind::gestureEnd   ? "ChangeGestureEnd"
                                                             : "LatencyChanged");

    if (n.kind == Kind::latency)
    {
        message.setAttribute ("latencySamples", n.samples);
    }
    else
    {
        message.setAttribute ("parameterIndex", n.index);

        if (n.kind == Kind::value)
            message.setAttribute ("newValue", (double) n.value);
    }

    send (message);
}

} // namespace varnibox
