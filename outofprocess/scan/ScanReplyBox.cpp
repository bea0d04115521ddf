/*
 * Hands what the worker connection reports to the scan thread that waits for it. postAnswer and
 * postLostConnection set a flag under one mutex and wake the condition variable, and waitFor
 * sleeps on it until a flag is set or the deadline passes. The answer flag is cleared when waitFor
 * takes the answer or forgetAnswer drops it, but lostConnection is never cleared, so once it is
 * set every later waitFor returns at once.
 */
#include "outofprocess/scan/ScanReplyBox.h"

#include "base/CheckedXml.h"

#include <chrono>
#include <cstring>

namespace varnibox
{

void ScanReplyBox::postAnswer (const void* data, size_t numBytes)
{
    // The text ends at a zero byte, if the worker sent one.
    auto* text = static_cast<const char*> (data);
    // For example, 10 bytes with a zero at index 6 leave numBytes at 6, so the zero and the bytes
    // after it never reach the UTF-8 check.
    if (auto* zero = text != nullptr ? static_cast<const char*> (std::memchr (text, 0, numBytes)) : nullptr)
        numBytes = (size_t) (zero - text);

    std::unique_ptr<juce::XmlElement> xml;

    // Text that fails the UTF-8 check or the parse leaves xml null, but the reply still counts as
    // received, so the waiter wakes with a null answer rather than timing out.
    if (text != nullptr && CheckedXml::isValidUtf8 (text, numBytes))
    {
        juce::String whyNot;
        xml = CheckedXml::parse (juce::String::fromUTF8 (text, (int) numBytes), whyNot);
    }

    {
        const std::lock_guard<std::mutex> lock (mutex);
        replyXml = std::move (xml);
        replyReceived = true;
    }

    signal.notify_one();
}

void ScanReplyBox::postLostConnection()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        lostConnection = true;
    }

    signal.notify_one();
}

void ScanReplyBox::forgetAnswer()
{
    const std::lock_guard<std::mutex> lock (mutex);
    replyXml.reset();
    replyReceived = false;
}

bool ScanReplyBox::hasLostConnection() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return lostConnection;
}

ScanReplyBox::Outcome ScanReplyBox::waitFor (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (mutex);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    // The predicate guards against spurious wakeups; a timeout returns an Outcome of kind nothing.
    if (! signal.wait_until (lock, deadline, [this] { return replyReceived || lostConnection; }))
        return {};

    Outcome outcome;
    outcome.kind = lostConnection ? Outcome::Kind::lostConnection : Outcome::Kind::answer;
    outcome.xml = std::move (replyXml);
    replyReceived = false;
    return outcome;
}

} // namespace varnibox
