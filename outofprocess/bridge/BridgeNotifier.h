#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <semaphore.h>

namespace varnibox
{

/** Carries a bridged plug-in's own notifications (a parameter's new value, the start and
    end of a gesture, a new latency) from whichever thread the plug-in makes them on to the
    client, in the order they were made.

    A plug-in makes them on any thread: a VST2 plug-in announces parameter changes and its
    latency from inside its process call, on the thread that serves the audio pipe, while
    the client's audio thread waits for that block. So posting never allocates, locks or
    waits: it puts the notification into a ring of fixed size that any thread may fill, and
    a thread of this class's own sends what the ring holds. While the connection is held
    up long enough to fill the ring, a parameter's notifications are kept as its last value
    and its last gesture state instead, and the latency as its last figure; once the
    connection moves, the client gets them, never an older one after a newer. A
    parameter's gestures reach the client as begin and end in turn. */
class BridgeNotifier
{
public:
    /** Turns a notification into its message on the wire. [[ the sending thread ]] */
    using Send = std::function<void (const juce::XmlElement&)>;

    /** Starts the sending thread. numParameters: the plug-in's parameter count. */
    BridgeNotifier (int numParameters, Send send);

    /** Stops the sending thread; what has not been sent is dropped. Nothing may post any
        more. If the thread is inside send, that must come back (a connection that has been
        closed does). */
    ~BridgeNotifier();

    /** [[ any_thread ]]: never allocates, locks or waits. */
    void parameterChanged (int index, float newValue) noexcept;
    void gestureBegan (int index) noexcept;
    void gestureEnded (int index) noexcept;
    void latencyChanged (int samples) noexcept;

    /** Sends everything posted so far before returning, so that a reply sent next does not
        overtake it. Waits while the sending thread sends.  [[ any thread but the audio's ]] */
    void flush();

    /** Notifications the ring holds before it keeps last values instead. */
    static constexpr int ringSize = 1024;

private:
    enum class Kind : juce::uint8 { value, gestureBegin, gestureEnd, latency };

    struct Notice
    {
        Kind kind = Kind::value;
        int index = 0;
        float value = 0.0f;
        int samples = 0;
        juce::uint32 order = 0;
    };

    struct Cell
    {
        std::atomic<size_t> turn { 0 };
        Notice notice;
    };

    /** What a parameter keeps while the ring is full: its last value and gesture state,
        each packed with the order it was made in. */
    struct Kept
    {
        std::atomic<juce::uint64> value { 0 }, gesture { 0 };
        std::atomic<bool> hasValue { false }, hasGesture { false };
    };

    /** What the sending thread has sent of a parameter, to tell a newer from an older one. */
    struct Sent
    {
        juce::uint32 valueOrder = 0, gestureOrder = 0;
        bool anyValue = false, anyGesture = false, gestureOpen = false;
    };

    void post (Notice) noexcept;
    bool push (const Notice&) noexcept;
    bool pop (Notice&) noexcept;
    void keep (const Notice&) noexcept;
    void wake() noexcept;
    void run();
    void sendPending();
    void sendIfNewer (const Notice&);
    void sendNotice (const Notice&);

    std::array<Cell, ringSize> ring;
    std::atomic<size_t> pushTurn { 0 };
    size_t popTurn = 0;                          // the sending side's, under sendLock
    std::atomic<juce::uint32> nextOrder { 1 };

    std::unique_ptr<Kept[]> kept;
    const int numKept;
    std::atomic<juce::uint64> keptLatency { 0 };
    std::atomic<bool> hasKeptLatency { false }, anyKept { false };

    // The sending side's, under sendLock.
    std::vector<Sent> sent;
    juce::uint32 latencyOrder = 0;
    bool anyLatency = false;

    const Send send;
    std::mutex sendLock;
    sem_t wakeUp;
    std::atomic<bool> wakePending { false }, stopping { false };
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (BridgeNotifier)
};

} // namespace varnibox
