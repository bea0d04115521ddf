#include "engine/LaterTurnRelease.h"

#include <map>

#include <sys/eventfd.h>
#include <unistd.h>

namespace varnibox
{

namespace
{

/** Asked through the instance's extensions, which call no plug-in code (its description
    would, for some formats). */
bool isVst3Plugin (const juce::AudioProcessor& processor)
{
    struct Vst3Visitor final : public juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client&) override   { isVst3 = true; }
        bool isVst3 = false;
    };

    auto* instance = dynamic_cast<const juce::AudioPluginInstance*> (&processor);

    if (instance == nullptr)
        return false;

    Vst3Visitor visitor;
    instance->getExtensions (visitor);
    return visitor.isVst3;
}

/** The plug-ins that wait, each under a descriptor of its own that is ready from the start.
    The loop gathers a descriptor only on a turn that begins after it was registered, so the
    plug-in goes on the first turn that begins after the release.  [[ message_thread ]] */
class Waiting final : public juce::DeletedAtShutdown
{
public:
    Waiting() = default;

    ~Waiting() override
    {
        // JUCE shuts down, and no message loop turns any more. A plug-in build shuts down on
        // its host's thread once its own message thread has ended; JUCE's VST3 hosting ends
        // a plug-in on the message thread, and would wait for one that never comes.
        auto* messageManager = juce::MessageManager::getInstance();

        if (! processors.empty() && ! messageManager->isThisTheMessageThread())
            messageManager->setCurrentThreadAsMessageThread();

        while (! processors.empty())
            releaseNow (processors.begin()->first);

        clearSingletonInstance();
    }

    bool add (std::unique_ptr<juce::AudioProcessor>& processor)
    {
        const int fd = ::eventfd (1, EFD_CLOEXEC | EFD_NONBLOCK);

        if (fd < 0)
            return false;

        processors[fd] = std::move (processor);
        juce::LinuxEventLoop::registerFdCallback (fd, [this] (int readyFd) { releaseNow (readyFd); });
        return true;
    }

    int size() const noexcept   { return (int) processors.size(); }

    JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (Waiting)

private:
    void releaseNow (int fd)
    {
        const auto found = processors.find (fd);

        if (found == processors.end())
            return;

        // Out of the map first: a plug-in's destructor may let another one go.
        auto processor = std::move (found->second);
        processors.erase (found);
        juce::LinuxEventLoop::unregisterFdCallback (fd);
        ::close (fd);
        processor.reset();
    }

    std::map<int, std::unique_ptr<juce::AudioProcessor>> processors;

    JUCE_DECLARE_NON_COPYABLE (Waiting)
};

JUCE_IMPLEMENT_SINGLETON (Waiting)

} // namespace

void LaterTurnRelease::release (std::unique_ptr<juce::AudioProcessor> processor)
{
    if (processor == nullptr || ! juce::MessageManager::existsAndIsCurrentThread() || ! isVst3Plugin (*processor))
        return;     // destroyed here

    if (! Waiting::getInstance()->add (processor))
        processor.reset();
}

int LaterTurnRelease::getNumWaiting()
{
    auto* waiting = Waiting::getInstanceWithoutCreating();
    return waiting != nullptr ? waiting->size() : 0;
}

} // namespace varnibox
