// JUCE's X11 declarations (its display lock and the Xlib it loads at run time), which it
// shows only on request.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "ui/XEventQueuePump.h"

#include <juce_events/native/juce_linux_EventLoopInternal.h>

namespace varnibox
{

class XEventQueuePump::Ticker final : private juce::Timer
{
public:
    Ticker()            { startTimer (intervalMs); }
    ~Ticker() override  { stopTimer(); }

private:
    void timerCallback() override   { dispatchWaitingEvents(); }
};

XEventQueuePump::XEventQueuePump() = default;
XEventQueuePump::~XEventQueuePump() = default;

bool XEventQueuePump::dispatchWaitingEvents()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

    if (display == nullptr)
        return false;

    auto& x11 = *juce::X11Symbols::getInstance();
    int fd = -1;

    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;

        // QueuedAfterReading also takes in what has reached the socket (or Xlib's transport
        // below it) without blocking, so an event that is only half-way in is not missed.
        if (x11.xEventsQueued (display, QueuedAfterReading) <= 0)
            return false;

        fd = x11.xConnectionNumber (display);
    }

    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (fd);
    return true;
}

} // namespace varnibox
