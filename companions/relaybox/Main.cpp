// Relaybox: the bridge program. Started with the TCP port as its only argument; serves
// bridged plug-ins to this user's Varnibox instances until none has been connected for a
// few seconds (VARNIBOX_RELAYBOX_IDLE_MS overrides the wait, for tests).

#include "companions/relaybox/FifoRegistry.h"
#include "companions/relaybox/RelayboxServer.h"
#include "companions/relaybox/XErrorHandler.h"
#include "outofprocess/BridgeLog.h"
#include "outofprocess/bridge/BridgeEndpoint.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace
{

constexpr int defaultIdleMs = 5000;

// After a stop signal, how long an orderly shutdown (plug-ins unloading) may take.
constexpr int shutdownGraceMs = 3000;

int parsePort (const char* text)
{
    char* end = nullptr;
    const long port = std::strtol (text, &end, 10);
    return (end != text && *end == 0 && port > 0 && port < 65536) ? (int) port : 0;
}

// The stop-signal thread stops the message loop only while it still runs: once it has
// ended, main takes JUCE's message manager down.
std::mutex messageLoopLock;
bool messageLoopEnded = false;

int idleTimeMs()
{
    if (const char* text = std::getenv ("VARNIBOX_RELAYBOX_IDLE_MS"))
    {
        const long ms = std::strtol (text, nullptr, 10);
        if (ms >= 0 && ms <= 3600 * 1000)
            return (int) ms;
    }
    return defaultIdleMs;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 2 || parsePort (argv[1]) == 0)
    {
        std::fprintf (stderr, "usage: Relaybox <port>\n");
        return 64;
    }

    // A client that vanishes mid-write must not end the bridge for everyone else.
    std::signal (SIGPIPE, SIG_IGN);

    // Stop signals go to one watching thread; every thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset (&stopSignals);
    sigaddset (&stopSignals, SIGTERM);
    sigaddset (&stopSignals, SIGINT);
    pthread_sigmask (SIG_BLOCK, &stopSignals, nullptr);

    // Listen before anything slow: a client that started this program is already trying
    // to connect, and a second bridge on the port must learn at once that it is not needed.
    auto listener = std::make_unique<juce::StreamingSocket>();

    if (! listener->createListener (parsePort (argv[1]), varnibox::BridgeEndpoint::bridgeHost))
    {
        std::fprintf (stderr, "Relaybox: port %s is taken\n", argv[1]);
        return 2;
    }

    // Pipes that killed bridges left behind; only ours, and only when their owner has gone.
    if (const int removed = varnibox::relaybox::FifoRegistry::removeLeftovers(); removed > 0)
        std::fprintf (stderr, "Relaybox: removed %d audio pipes left by ended bridges\n", removed);

    // Before JUCE or a plug-in opens a connection to the X server.
    varnibox::refreshBridgeLogSetting();
    varnibox::relaybox::installXErrorHandler();

    const juce::ScopedJuceInitialiser_GUI juce;

    std::thread ([stopSignals]
    {
        int signalNumber = 0;

        if (sigwait (&stopSignals, &signalNumber) != 0)
            return;

        // FIFOs first: a plug-in that hangs on the way out must not leave them behind.
        varnibox::relaybox::FifoRegistry::unlinkAll();
        {
            const std::lock_guard<std::mutex> l (messageLoopLock);

            if (! messageLoopEnded)
                juce::MessageManager::getInstance()->stopDispatchLoop();
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (shutdownGraceMs));
        varnibox::relaybox::FifoRegistry::unlinkAll();
        _exit (1);
    }).detach();

    {
        varnibox::relaybox::RelayboxServer server (std::move (listener), idleTimeMs());
        juce::MessageManager::getInstance()->runDispatchLoop();

        const std::lock_guard<std::mutex> l (messageLoopLock);
        messageLoopEnded = true;
    }   // the lock goes before the server, whose plug-ins may take long to unload

    varnibox::relaybox::FifoRegistry::unlinkAll();
    return 0;
}
