/*
 * Runs the bridge's connection life cycle across two threads. A dedicated thread accepts sockets,
 * refuses peers of another user, and posts each socket to the message thread, where a session is
 * made and kept in a map by id. Sessions report their end from any thread; removal then happens on
 * the message thread, and a session whose close cannot finish yet waits in closingSessions, which
 * the timer retries every 100 ms. The same timer stops the dispatch loop once nothing is connected
 * or pending for idleMs.
 */
#include "companions/relaybox/RelayboxServer.h"

#include "companions/relaybox/FifoRegistry.h"
#include "companions/relaybox/RelayboxSession.h"
#include "outofprocess/bridge/LocalPeer.h"

#include <algorithm>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace varnibox::relaybox
{

namespace
{
// Bounds how long the accept thread takes to notice stopAccepting, so the destructor's join waits
// about this long at most.
constexpr int acceptPollMs = 100;
constexpr int idleCheckMs = 100;
} // namespace

RelayboxServer::RelayboxServer (std::unique_ptr<juce::StreamingSocket> listeningSocket, int idleTimeMs)
    : listener (std::move (listeningSocket)),
      idleMs (idleTimeMs),
      idleSinceMs (juce::Time::getMillisecondCounter())
{
    formats.addDefaultFormats();
    acceptThread = std::thread ([this] { acceptLoop(); });
    startTimer (idleCheckMs);
}

RelayboxServer::~RelayboxServer()
{
    stopTimer();
    stopAccepting = true;
    acceptThread.join();
    // Closed only after the join, so the accept thread is no longer polling or accepting on it.
    listener->close();

    // Whatever still hangs in a plug-in is left to the process's exit, not waited for.
    for (auto& entry : sessions)
        if (! entry.second->close())
            closingSessions.push_back (std::move (entry.second));

    sessions.clear();

    // A session still inside a plug-in call is released, not destroyed, because its destructor
    // would loop until that call returns.
    for (auto& session : closingSessions)
        if (! session->finishClose())
            session.release();

    closingSessions.clear();
}

int RelayboxServer::nextPipeIndex()
{
    return FifoRegistry::makeIndex (pipeCounter++);
}

void RelayboxServer::sessionEnded (int sessionId)
{
    juce::MessageManager::callAsync ([this, sessionId] { removeSession (sessionId); });
}

void RelayboxServer::acceptLoop()
{
    pthread_setname_np (pthread_self(), "Relaybox accept");
    const auto ownUid = ::geteuid();

    while (! stopAccepting)
    {
        pollfd p { listener->getRawSocketHandle(), POLLIN, 0 };

        // A timeout (0) or an error (-1) both loop back to check stopAccepting again.
        if (::poll (&p, 1, acceptPollMs) <= 0)
            continue;

        std::unique_ptr<juce::StreamingSocket> accepted (listener->waitForNextConnection());

        if (accepted == nullptr)
            continue;

        // Only this user's programs may load plug-ins here and read their audio.
        if (LocalPeer::uidOfLoopbackPeer (accepted->getRawSocketHandle()) != std::optional<uid_t> (ownUid))
        {
            std::fprintf (stderr, "Relaybox: refused a connection from another user\n");
            continue;
        }

        // Counted before posting, so the timer cannot stop the loop between accept and addSession.
        ++pendingSessions;
        // std::function needs a copyable callable, so the move-only socket rides in a shared_ptr;
        // if posting fails, the socket is freed with the lambda.
        auto shared = std::make_shared<std::unique_ptr<juce::StreamingSocket>> (std::move (accepted));

        if (! juce::MessageManager::callAsync ([this, shared] { addSession (std::move (*shared)); --pendingSessions; }))
            --pendingSessions;
    }
}

void RelayboxServer::addSession (std::unique_ptr<juce::StreamingSocket> socket)
{
    const int id = nextSessionId++;
    auto session = std::make_unique<RelayboxSession> (*this, id);
    auto* raw = session.get();
    sessions[id] = std::move (session);

    if (! raw->adoptSocket (std::move (socket)))
        removeSession (id);
}

void RelayboxServer::removeSession (int sessionId)
{
    const auto found = sessions.find (sessionId);

    if (found == sessions.end())
        return;

    // Out of the map first: closing may run callbacks that look the session up.
    auto session = std::move (found->second);
    sessions.erase (found);

    // A plug-in stuck in a call keeps its session until the call returns; nobody else waits.
    if (! session->close())
        closingSessions.push_back (std::move (session));

    if (sessions.empty())
        idleSinceMs = juce::Time::getMillisecondCounter();
}

void RelayboxServer::timerCallback()
{
    closingSessions.erase (std::remove_if (closingSessions.begin(), closingSessions.end(),
                                           [] (auto& s) { return s->finishClose(); }),
                           closingSessions.end());

    if (! sessions.empty() || pendingSessions > 0)
        return;

    // Unsigned subtraction survives the counter wrapping: idleSinceMs 4294967000 and now 200 give
    // 496, still under 5000.
    if (juce::Time::getMillisecondCounter() - idleSinceMs < (juce::uint32) idleMs)
        return;

    stopTimer();
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

} // namespace varnibox::relaybox
