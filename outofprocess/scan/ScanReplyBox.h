#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace varnibox
{

/** Where the worker connection's thread leaves what happened (an answer, a lost connection)
    for the scan thread that waits for it.

    An answer is kept as parsed XML, or as "not XML" (null), after CheckedXml looked at the
    bytes; a later answer replaces an earlier one. A lost connection stays lost: the worker
    behind it is gone for good.  [[ any thread ]]
*/
class ScanReplyBox
{
public:
    /** What the scan thread found when it woke. */
    struct Outcome
    {
        enum class Kind { nothing, answer, lostConnection };

        Kind kind = Kind::nothing;
        std::unique_ptr<juce::XmlElement> xml;    // the answer, when one came and was XML
    };

    /** [[ connection thread ]] */
    void postAnswer (const void* data, size_t numBytes);
    void postLostConnection();

    /** Forgets an answer not taken yet, so that it cannot be taken for the next request. */
    void forgetAnswer();

    bool hasLostConnection() const;

    /** Waits up to timeoutMs for an answer or a lost connection. A lost connection wins
        over an answer that came with it; the answer's XML is handed over in both cases and
        the answer is consumed. */
    Outcome waitFor (int timeoutMs);

private:
    mutable std::mutex mutex;
    std::condition_variable signal;
    std::unique_ptr<juce::XmlElement> replyXml;
    bool lostConnection = false;
    bool replyReceived = false;
};

} // namespace varnibox
