// JUCE's X11 declarations (its display lock and the Xlib it loads at run time).
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "tests/ui/OtherXClient.h"

#include "tests/support/TestSupport.h"

namespace varnibox::test
{
namespace
{
// Every Xlib call in this file goes through JUCE's table of functions loaded at run time, not
// through a direct link to Xlib.
juce::X11Symbols& x11()    { return *juce::X11Symbols::getInstance(); }

// JUCE loads Xlib's functions when it opens its own connection.
void* openDisplay()
{
    // This must come before xOpenDisplay so that the table is filled; the connection opened next
    // belongs to this client and is separate from JUCE's.
    juce::XWindowSystem::getInstance();
    return x11().xOpenDisplay (nullptr);
}
}

// display stays null if the connection fails; isOpen reports that, and the destructor then does
// nothing.
OtherXClient::OtherXClient() : display (openDisplay()) {}

OtherXClient::~OtherXClient()
{
    if (display == nullptr)
        return;

    auto* d = static_cast<::Display*> (display);

    // The root's _NET_SUPPORTING_WM_CHECK is restored only if announceWindowManager saved it: the
    // old window id is written back if there was one, otherwise the property is deleted.
    if (rootCheckSaved)
    {
        const auto atom = x11().xInternAtom (d, "_NET_SUPPORTING_WM_CHECK", False);
        const auto root = x11().xDefaultRootWindow (d);

        if (rootHadCheck)
            x11().xChangeProperty (d, root, atom, XA_WINDOW, 32, PropModeReplace, (const unsigned char*) &rootCheckBefore, 1);
        else
            x11().xDeleteProperty (d, root, atom);
    }

    x11().xCloseDisplay (d);
}

void OtherXClient::askToClose (juce::Component& window)
{
    auto* d = static_cast<::Display*> (display);
    // A WM_PROTOCOLS ClientMessage carrying WM_DELETE_WINDOW and a timestamp; format 32 makes
    // data.l hold those two values.
    XEvent e {};
    e.xclient.type = ClientMessage;
    e.xclient.window = (::Window) (juce::pointer_sized_uint) window.getPeer()->getNativeHandle();
    e.xclient.message_type = x11().xInternAtom (d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long) x11().xInternAtom (d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    x11().xSendEvent (d, e.xclient.window, False, NoEventMask, &e);
    // Waits until the server has processed the send, so the event has gone on before this returns.
    x11().xSync (d, False);
}

juce::uint32 OtherXClient::rgbAt (juce::Point<int> p)
{
    auto* d = static_cast<::Display*> (display);
    // Reads a 1 x 1 image of the root window at p; a null image returns 0, which is the same as
    // black.
    auto* image = x11().xGetImage (d, x11().xDefaultRootWindow (d), p.x, p.y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return 0;
    const auto pixel = XGetPixel (image, 0, 0);
    x11().xDestroyImage (image);
    // Only the low 24 bits are kept, so the result can be compared with a 0xRRGGBB value.
    return (juce::uint32) (pixel & 0xffffff);
}

int OtherXClient::eventsWaitingInJucesQueue()
{
    auto* d = juce::XWindowSystem::getInstance()->getDisplay();
    // This reads JUCE's connection, not this client's, so JUCE's display lock is held;
    // QueuedAlready counts without flushing or reading from the server.
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    return x11().xEventsQueued (d, QueuedAlready);
}

namespace
{
::Window windowOf (juce::Component& c)
{
    return (::Window) (juce::pointer_sized_uint) c.getPeer()->getNativeHandle();
}
}

void OtherXClient::moveWindow (juce::Component& window, juce::Point<int> physical)
{
    auto* d = static_cast<::Display*> (display);
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;

    // The current width and height are passed back unchanged, so only the position moves; if the
    // geometry query fails nothing moves, but the sync still runs.
    if (x11().xGetGeometry (d, windowOf (window), &root, &x, &y, &width, &height, &border, &depth))
        x11().xMoveResizeWindow (d, windowOf (window), physical.x, physical.y, width, height);

    x11().xSync (d, False);
}

juce::Point<int> OtherXClient::positionOf (juce::Component& window)
{
    auto* d = static_cast<::Display*> (display);
    int x = 0, y = 0;
    ::Window child = 0;
    // Translating the window's origin to the root gives its place on the screen, whatever window
    // it has been reparented into.
    x11().xTranslateCoordinates (d, windowOf (window), x11().xDefaultRootWindow (d), 0, 0, &x, &y, &child);
    return { x, y };
}

bool moveAndWaitForJuce (OtherXClient& mover, juce::Component& window, juce::Point<int> physical, int timeoutMs)
{
    return pumpUntil ([&]
    {
        // A move is made only while the server's position differs, so a move that JUCE has undone
        // is made again on a later turn.
        if (mover.positionOf (window) != physical)
            mover.moveWindow (window, physical);

        // Done only when JUCE's peer bounds stand at the place jucesPlaceFor gives and the server
        // still has the window at physical.
        return window.getPeer()->getBounds().getPosition() == jucesPlaceFor (window, physical)
            && mover.positionOf (window) == physical;
    }, timeoutMs);
}

void OtherXClient::watchSentConfigureEvents (juce::Component& window)
{
    auto* d = static_cast<::Display*> (display);
    watchedWindow = windowOf (window);
    sentConfigureEvents = 0;
    // StructureNotifyMask on this connection makes the server also send this client the window's
    // ConfigureNotify events.
    x11().xSelectInput (d, watchedWindow, StructureNotifyMask);
    // Passing True discards the events already queued, so counting starts from now.
    x11().xSync (d, True);    // nothing from before
}

int OtherXClient::sentConfigureEventsSinceWatching()
{
    auto* d = static_cast<::Display*> (display);
    x11().xSync (d, False);

    // Reads every pending event but counts only sent ConfigureNotify events (send_event set) for
    // the watched window; the total adds up across calls until watchSentConfigureEvents resets it.
    while (x11().xPending (d) > 0)
    {
        XEvent e;
        x11().xNextEvent (d, &e);

        if (e.type == ConfigureNotify && e.xconfigure.send_event && e.xconfigure.window == watchedWindow)
            ++sentConfigureEvents;
    }

    return sentConfigureEvents;
}

void OtherXClient::announceWindowManager (bool namingItself)
{
    auto* d = static_cast<::Display*> (display);
    const auto atom = x11().xInternAtom (d, "_NET_SUPPORTING_WM_CHECK", False);
    const auto root = x11().xDefaultRootWindow (d);

    // The root's property is saved only on the first announcement, so a later call cannot save one
    // of this client's own check windows instead.
    if (! rootCheckSaved)
    {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;

        // Only a single 32-bit WINDOW value counts as present; any other type, format or count is
        // treated as absent, and the destructor then deletes the property.
        if (x11().xGetWindowProperty (d, root, atom, 0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data) == Success
            && type == XA_WINDOW && format == 32 && items == 1 && data != nullptr)
        {
            rootHadCheck = true;
            rootCheckBefore = *reinterpret_cast<unsigned long*> (data);
        }

        if (data != nullptr)
            x11().xFree (data);

        rootCheckSaved = true;
    }

    // A 1 x 1 InputOnly window at (-10, -10), never mapped here; only its id is used.
    checkWindow = x11().xCreateWindow (d, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
    x11().xChangeProperty (d, root, atom, XA_WINDOW, 32, PropModeReplace, (const unsigned char*) &checkWindow, 1);

    if (namingItself)
        x11().xChangeProperty (d, checkWindow, atom, XA_WINDOW, 32, PropModeReplace, (const unsigned char*) &checkWindow, 1);

    x11().xSync (d, False);
}

void OtherXClient::endWindowManager()
{
    auto* d = static_cast<::Display*> (display);

    // The root's property still names the destroyed window after this; only the destructor puts it
    // back.
    if (checkWindow != 0)
        x11().xDestroyWindow (d, checkWindow);

    checkWindow = 0;
    x11().xSync (d, False);
}

void OtherXClient::markManaged (juce::Component& window)
{
    auto* d = static_cast<::Display*> (display);
    const auto atom = x11().xInternAtom (d, "WM_STATE", False);
    // WM_STATE holds two 32-bit values, the state and an icon window, here None.
    const long state[] = { NormalState, None };
    x11().xChangeProperty (d, windowOf (window), atom, atom, 32, PropModeReplace, (const unsigned char*) state, 2);

    // No frame around it, for whoever looks for one.
    const long extents[] = { 0, 0, 0, 0 };
    x11().xChangeProperty (d, windowOf (window), x11().xInternAtom (d, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                           PropModeReplace, (const unsigned char*) extents, 4);
    x11().xSync (d, False);
}

} // namespace varnibox::test
