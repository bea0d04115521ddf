// The bridge program's notifier: what a plug-in tells on any thread reaches the connection
// in order; posting never allocates or waits, even while the connection is held up; and
// when the ring runs full, each parameter's last value and gesture state and the last
// latency still arrive, never an older one after a newer.

#include "outofprocess/bridge/BridgeNotifier.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnibox
{
namespace
{

/** The messages a notifier sends, as text; sending waits while the gate is closed. */
class Wire
{
public:
    BridgeNotifier::Send sender()
    {
        return [this] (const juce::XmlElement& message)
        {
            std::unique_lock<std::mutex> lock (mutex);
            opened.wait (lock, [this] { return gateOpen; });
            messages.push_back (message.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()).toStdString());
        };
    }

    void setGateOpen (bool open)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            gateOpen = open;
        }
        opened.notify_all();
    }

    std::vector<std::string> taken()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return std::move (messages);
    }

private:
    std::mutex mutex;
    std::condition_variable opened;
    bool gateOpen = true;
    std::vector<std::string> messages;
};

TEST (BridgeNotifier, SendsEveryNotificationInTheOrderItWasMade)
{
    Wire wire;
    BridgeNotifier notifier (3, wire.sender());

    notifier.gestureBegan (1);
    notifier.parameterChanged (1, 0.25f);
    notifier.latencyChanged (240);
    notifier.parameterChanged (0, 0.5f);
    notifier.parameterChanged (1, 0.75f);
    notifier.gestureEnded (1);
    notifier.parameterChanged (7, 1.0f);    // not one of the plug-in's: passed on as it is
    notifier.latencyChanged (0);
    notifier.flush();

    const std::vector<std::string> expected {
        R"(<ChangeGestureBegin parameterIndex="1"/>)",
        R"(<ParameterChanged parameterIndex="1" newValue="0.25"/>)",
        R"(<LatencyChanged latencySamples="240"/>)",
        R"(<ParameterChanged parameterIndex="0" newValue="0.5"/>)",
        R"(<ParameterChanged parameterIndex="1" newValue="0.75"/>)",
        R"(<ChangeGestureEnd parameterIndex="1"/>)",
        R"(<ParameterChanged parameterIndex="7" newValue="1.0"/>)",
        R"(<LatencyChanged latencySamples="0"/>)",
    };
    EXPECT_EQ (wire.taken(), expected);
}

/** What one parameter's messages say, read in arrival order. */
struct Heard
{
    std::vector<double> values;
    std::string gestures;     // "be" per gesture begun and ended
};

TEST (BridgeNotifier, PostingNeverAllocatesOrWaitsAndAHeldUpConnectionStillGetsTheLastOfEverything)
{
    constexpr int numThreads = 3, perThread = 20 * BridgeNotifier::ringSize, gestureEvery = 128;
    Wire wire;
    wire.setGateOpen (false);
    BridgeNotifier notifier (numThreads, wire.sender());

    // Each thread moves a parameter of its own upwards, in gestures, and the first tells a
    // growing latency too; the connection lets nothing through meanwhile.
    std::vector<std::future<size_t>> allocations;

    for (int t = 0; t < numThreads; ++t)
    {
        allocations.push_back (std::async (std::launch::async, [&notifier, t]
        {
            test::AllocationCounter counter;

            for (int i = 1; i <= perThread; ++i)
            {
                if (i % gestureEvery == 1)
                    notifier.gestureBegan (t);

                notifier.parameterChanged (t, (float) i / (float) perThread);

                if (t == 0)
                    notifier.latencyChanged (i);

                if (i % gestureEvery == 0)
                    notifier.gestureEnded (t);
            }

            return counter.count();
        }));
    }

    for (auto& a : allocations)
    {
        ASSERT_EQ (a.wait_for (std::chrono::seconds (60)), std::future_status::ready) << "a post waited for the connection";
        EXPECT_EQ (a.get(), 0u) << "allocations on a posting thread";
    }

    wire.setGateOpen (true);
    notifier.flush();
    const auto messages = wire.taken();
    EXPECT_LT (messages.size(), (size_t) numThreads * perThread) << "the ring overflowed, so values were kept";

    std::map<int, Heard> heard;
    std::vector<int> latencies;

    for (const auto& text : messages)
    {
        const auto message = juce::parseXML (juce::String (text));
        ASSERT_NE (message, nullptr) << text;
        auto& h = heard[message->getIntAttribute ("parameterIndex", -1)];

        if (message->hasTagName ("ParameterChanged"))
            h.values.push_back (message->getDoubleAttribute ("newValue"));
        else if (message->hasTagName ("ChangeGestureBegin"))
            h.gestures += 'b';
        else if (message->hasTagName ("ChangeGestureEnd"))
            h.gestures += 'e';
        else if (message->hasTagName ("LatencyChanged"))
            latencies.push_back (message->getIntAttribute ("latencySamples"));
        else
            ADD_FAILURE() << text;
    }

    for (int t = 0; t < numThreads; ++t)
    {
        const auto& h = heard[t];
        ASSERT_FALSE (h.values.empty()) << "parameter " << t;
        EXPECT_EQ (h.values.back(), 1.0) << "parameter " << t << ": its last value";
        EXPECT_TRUE (std::is_sorted (h.values.begin(), h.values.end(), std::less_equal<double>()))
            << "parameter " << t << ": an older value after a newer";

        // Gestures begun and ended while kept are none to the client; what it hears of
        // them is whole.
        if (! h.gestures.empty())
        {
            EXPECT_EQ (h.gestures.front(), 'b') << "parameter " << t;
            EXPECT_EQ (h.gestures.back(), 'e') << "parameter " << t << ": its last gesture ended";
        }

        EXPECT_EQ (h.gestures.find ("bb"), std::string::npos) << "parameter " << t;
        EXPECT_EQ (h.gestures.find ("ee"), std::string::npos) << "parameter " << t;
    }

    ASSERT_FALSE (latencies.empty());
    EXPECT_EQ (latencies.back(), perThread);
    EXPECT_TRUE (std::is_sorted (latencies.begin(), latencies.end(), std::less_equal<int>()));
    EXPECT_EQ (heard.size(), (size_t) numThreads + 1) << "the parameters and the latency's -1";

    // Moving again, the connection gets everything once more, in order.
    notifier.parameterChanged (2, 0.5f);
    notifier.gestureBegan (2);
    notifier.flush();
    const std::vector<std::string> expected { R"(<ParameterChanged parameterIndex="2" newValue="0.5"/>)",
                                              R"(<ChangeGestureBegin parameterIndex="2"/>)" };
    EXPECT_EQ (wire.taken(), expected);
}

} // namespace
} // namespace varnibox
