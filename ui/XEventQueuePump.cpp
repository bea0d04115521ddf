// JUCE's X11 declarations (its display lock and the Xlib it loads at run time), which it
// shows only on request.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "ui/XEventQueuePump.h"

#include "ui/ScopedXErrorTrap.h"

#include <optional>

#include <juce_events/native/juce_linux_EventLoopInternal.h>

namespace varnibox
{

namespace
{

#if JUCE_LINUX || JUCE_BSD
/** JUCE takes a window's place from the server when it handles the window's configure and
    reparent events, and not again until the next one. Handled at once, as the queue is
    emptied now, such an event can find a window manager's new frame still at the corner
    where it was made; the manager then moves the frame, which moves our window on the
    screen but sends it nothing, and JUCE keeps the corner for good (the standalone program
    saved it as its place). Where JUCE's place differs from the server's, a configure event
    sent to the window itself makes JUCE read the place again; nothing moves. */
void resyncTopLevelPlaces (::Display* display)
{
    auto& x11 = *juce::X11Symbols::getInstance();
    const auto& displays = juce::Desktop::getInstance().getDisplays();

    for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
    {
        auto* peer = juce::ComponentPeer::getPeer (i);

        if (peer == nullptr || ! peer->getComponent().isVisible())
            continue;

        const auto window = (::Window) (juce::pointer_sized_uint) peer->getNativeHandle();
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        const auto root = x11.xRootWindow (display, x11.xDefaultScreen (display));
        int rootX = 0, rootY = 0;
        ::Window child = 0;

        if (! x11.xTranslateCoordinates (display, window, root, 0, 0, &rootX, &rootY, &child))
            continue;

        // Rounded as JUCE rounds the place it keeps: cut off instead, the two never agree
        // for some places at a display scale of 2, and every resend looks to JUCE like a drag
        // of the title bar, which closes an open menu.
        if (displays.physicalToLogical (juce::Point<float> ((float) rootX, (float) rootY)).roundToInt() == peer->getBounds().getPosition())
            continue;

        XEvent event {};
        event.xconfigure.type = ConfigureNotify;
        event.xconfigure.send_event = True;
        event.xconfigure.display = display;
        event.xconfigure.event = window;
        event.xconfigure.window = window;
        event.xconfigure.x = rootX;
        event.xconfigure.y = rootY;
        event.xconfigure.width = peer->getBounds().getWidth();
        event.xconfigure.height = peer->getBounds().getHeight();
        x11.xSendEvent (display, window, False, StructureNotifyMask, &event);
        x11.xFlush (display);
    }
}
#endif

} // namespace

class XEventQueuePump::Ticker final : private juce::Timer
{
public:
    Ticker()
    {
        // JUCE's own X requests can fail in a race it does not guard against (its focus
        // handling walks up from a window that the window manager has just destroyed). JUCE
        // means such errors to be ignored, but inside a host they reach the host's handler
        // for the whole process, and a GTK host's handler ends the program: the user's
        // unsaved work with it. While any window of ours is open, the errors of JUCE's
        // connection stay with that connection.
        // JUCE learns whether the server can share images with it (not over a network) from
        // the error of one MIT-SHM request, caught by its own handler: those go on.
        if (auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating())
        {
            if (auto* display = windowSystem->getDisplay())
            {
                int sharedMemoryOpcode = -1, firstEvent = 0, firstError = 0;

                {
                    const juce::XWindowSystemUtilities::ScopedXLock lock;
                    if (! juce::X11Symbols::getInstance()->xQueryExtension (display, "MIT-SHM", &sharedMemoryOpcode, &firstEvent, &firstError))
                        sharedMemoryOpcode = -1;
                }

                juceConnectionTrap.emplace (display, sharedMemoryOpcode);
            }
        }

        startTimer (intervalMs);
    }

    ~Ticker() override
    {
        stopTimer();

        if (juceConnectionTrap)
        {
            const juce::XWindowSystemUtilities::ScopedXLock lock;
            juceConnectionTrap.reset();
        }
    }

private:
    void timerCallback() override
    {
       #if JUCE_LINUX || JUCE_BSD
        // Only the standalone program's windows stand on their own: a plug-in's editor lies
        // in its host's window, where JUCE's place is relative to that window by design, and
        // our plug-in windows read their place from the server themselves.
        if (++ticksSinceResync * intervalMs >= resyncIntervalMs && juce::JUCEApplicationBase::isStandaloneApp())
        {
            ticksSinceResync = 0;
            if (auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating())
                if (auto* display = windowSystem->getDisplay())
                    resyncTopLevelPlaces (display);
        }
       #endif

        // Last: what it hands over may close the last window that holds this timer.
        dispatchWaitingEvents();
    }

    static constexpr int resyncIntervalMs = 300;
    int ticksSinceResync = 0;
    std::optional<ScopedXErrorTrap> juceConnectionTrap;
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
