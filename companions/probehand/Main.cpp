// The scanning worker program. See ProbehandWorker.h for what it answers.

#include "ProbehandWorker.h"

#include "base/Edition.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace
{

// JUCE's launch forks the host, so this process starts with every descriptor the host had
// open (audio devices, sockets, other pipes); a plug-in loaded here must not reach them.
void closeInheritedDescriptors()
{
    if (::close_range (3, ~0U, 0) == 0)
        return;

    for (int fd = 3, last = (int) ::sysconf (_SC_OPEN_MAX); fd < last; ++fd)
        ::close (fd);
}

// The host connects our output to a pipe nobody reads: once it is full, any plug-in that
// prints would block forever and look like a hang.
void silenceOutput()
{
    const int devNull = ::open ("/dev/null", O_RDWR);

    if (devNull >= 0)
    {
        ::dup2 (devNull, STDOUT_FILENO);
        ::dup2 (devNull, STDERR_FILENO);

        if (devNull > STDERR_FILENO)
            ::close (devNull);
    }
}

// A foreign plug-in that crashes us is expected; it should not leave core files behind.
void noCoreFiles()
{
    const rlimit none { 0, 0 };
    ::setrlimit (RLIMIT_CORE, &none);
}

// Leaves as soon as the host is gone or has closed our connection. JUCE would notice too,
// but only through our message thread, which may be stuck in a plug-in, or after its
// 8 s read time-out.
void exitWhenTheHostGoes (const juce::String& commandLine)
{
    const auto hostPid = ::getppid();
    const auto pipeName = commandLine.fromFirstOccurrenceOf (":", false, false).upToFirstOccurrenceOf (" ", false, false).trim();
    const auto hostEnd = juce::File ("/tmp/" + juce::File::createLegalFileName (pipeName) + "_in");

    std::thread ([hostPid, hostEnd]
    {
        for (;;)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (200));

            if (::getppid() != hostPid || ! hostEnd.exists())
                std::_Exit (0);
        }
    }).detach();
}

// One worker program serves both editions and is not told which one started it. Any of
// this user's bridge programs describes a plug-in the same way, so bridged files go to the
// effect edition's; VARNIBOX_BRIDGE_PORT names another port (tests).
varnibox::BridgeClientOptions bridgeOptions()
{
    auto port = varnibox::Edition::effect().bridgePort;

    if (const char* text = std::getenv ("VARNIBOX_BRIDGE_PORT"))
    {
        const long p = std::strtol (text, nullptr, 10);
        if (p > 0 && p < 65536)
            port = (int) p;
    }

    return varnibox::BridgeClientOptions::forPort (port);
}

} // namespace

int main (int argc, char* argv[])
{
    closeInheritedDescriptors();
    silenceOutput();
    noCoreFiles();

    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    const auto commandLine = arguments.joinIntoString (" ");

    juce::ScopedJuceInitialiser_GUI juceRunning;
    varnibox::ProbehandWorker worker (bridgeOptions());

    if (! worker.initialiseFromCommandLine (commandLine, varnibox::ProbehandWorker::identifier, 0))
        return 1;

    exitWhenTheHostGoes (commandLine);
    juce::MessageManager::getInstance()->runDispatchLoop();
    return 0;
}
