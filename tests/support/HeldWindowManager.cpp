// JUCE's X11 declarations (its display lock and the Xlib it loads at run time).
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "tests/support/HeldWindowManager.h"

#include "ui/ScopedXErrorTrap.h"

#include <deque>
#include <map>
#include <optional>

namespace varnibox::test
{
namespace
{
// Dereferences JUCE's table of Xlib functions, which JUCE fills when its window system starts; the
// constructor starts it before the first call here.
juce::X11Symbols& x11()    { return *juce::X11Symbols::getInstance(); }

::Window windowOf (juce::Component& c)
{
    // The component must be on the desktop: it reads its peer's native handle without a null
    // check.
    return (::Window) (juce::pointer_sized_uint) c.getPeer()->getNativeHandle();
}
}

// Holds a display connection of its own, apart from JUCE's, so the requests JUCE's windows make
// reach the manager as events on this connection.
struct HeldWindowManager::State
{
    struct Framed
    {
        ::Window frame = 0;
        // In root coordinates; map() fills it and place() moves the frame there.
        juce::Point<int> place;     // where the window asked its frame to stand
        // False while the frame waits at the screen's corner; place() sets it, and placeFramed()
        // skips frames that have it.
        bool placed = false;
    };

    ::Display* display = nullptr;
    ::Window root = 0, check = 0;
    std::optional<ScopedXErrorTrap> trap;   // windows go while the manager works on them
    // ConfigureRequest and MapRequest events in arrival order; doNext() takes them from the front.
    std::deque<XEvent> held;
    std::map<::Window, Framed> framed;      // by client window
    // Counted in collect(), when a request arrives, so requests still waiting are included.
    std::map<::Window, int> requests;       // places and sizes asked for, by window
    // addIfNotAlreadyThere keeps the first time each size was shown, so 300x200, 400x200, 300x200
    // is listed as two sizes.
    std::map<::Window, juce::Array<juce::Point<int>>> shown;   // sizes given to framed windows, by window
    bool placesLate = false;

    ::Atom atom (const char* name)  { return x11().xInternAtom (display, name, False); }

    // Waits until the server has done everything sent on this connection, so later queries and the
    // test see its effects.
    void sync()  { x11().xSync (display, False); }

    // The position given is root-relative: the frame's corner plus the frame offsets. A frame at
    // (100,50) gives the client (101,70).
    void tellClient (::Window client, const Framed& f, int width, int height)
    {
        XWindowAttributes frameAttributes {};
        x11().xGetWindowAttributes (display, f.frame, &frameAttributes);

        XEvent e {};
        e.xconfigure.type = ConfigureNotify;
        e.xconfigure.send_event = True;
        e.xconfigure.display = display;
        e.xconfigure.event = client;
        e.xconfigure.window = client;
        e.xconfigure.x = frameAttributes.x + frameLeft;
        e.xconfigure.y = frameAttributes.y + frameTop;
        e.xconfigure.width = width;
        e.xconfigure.height = height;
        x11().xSendEvent (display, client, False, StructureNotifyMask, &e);
    }

    // Fields missing from value_mask keep the window's present values. For a framed window, the
    // frame grows by the extents: a 300x200 client gets a 302x221 frame.
    void configure (const XConfigureRequestEvent& r)
    {
        XWindowAttributes a {};

        // Fails when the window is already gone; the request is dropped.
        if (! x11().xGetWindowAttributes (display, r.window, &a))
            return;

        const int width = (r.value_mask & CWWidth) != 0 ? r.width : a.width;
        const int height = (r.value_mask & CWHeight) != 0 ? r.height : a.height;

        if (auto it = framed.find (r.window); it != framed.end())
        {
            // Asked with the frame's corner as the place (north-west gravity).
            XWindowAttributes frameAttributes {};
            x11().xGetWindowAttributes (display, it->second.frame, &frameAttributes);
            const int x = (r.value_mask & CWX) != 0 ? r.x : frameAttributes.x;
            const int y = (r.value_mask & CWY) != 0 ? r.y : frameAttributes.y;
            x11().xMoveResizeWindow (display, it->second.frame, x, y,
                                     (unsigned) (width + frameLeft + frameRight), (unsigned) (height + frameTop + frameBottom));
            x11().xResizeWindow (display, r.window, (unsigned) width, (unsigned) height);
            tellClient (r.window, it->second, width, height);
            shown[r.window].addIfNotAlreadyThere ({ width, height });
        }
        else
        {
            // A window not framed by this manager gets exactly what it asked for.
            x11().xMoveResizeWindow (display, r.window,
                                     (r.value_mask & CWX) != 0 ? r.x : a.x, (r.value_mask & CWY) != 0 ? r.y : a.y,
                                     (unsigned) width, (unsigned) height);
        }
    }

    // Keeps the frame's size and sends the client no configure event; only after the move does the
    // window get WM_STATE.
    void place (::Window client, Framed& f)
    {
        XWindowAttributes frameAttributes {};
        x11().xGetWindowAttributes (display, f.frame, &frameAttributes);
        x11().xMoveResizeWindow (display, f.frame, f.place.x, f.place.y,
                                 (unsigned) frameAttributes.width, (unsigned) frameAttributes.height);

        // WM_STATE holds the state and an icon window, 0 for none. Format-32 data goes to Xlib as
        // longs.
        const long wmState[2] = { 1 /* NormalState */, 0 };
        const auto wmStateAtom = atom ("WM_STATE");
        x11().xChangeProperty (display, client, wmStateAtom, wmStateAtom, 32, PropModeReplace,
                               reinterpret_cast<const unsigned char*> (wmState), 2);
        f.placed = true;
    }

    // The first 32-bit item of WM_NORMAL_HINTS is the flags word; either position flag means the
    // window's own x and y are meant.
    bool hasPositionHint (::Window client)
    {
        const juce::XWindowSystemUtilities::GetXProperty hints (display, client, XA_WM_NORMAL_HINTS, 0, 18, false, XA_WM_SIZE_HINTS);

        if (! hints.success || hints.actualFormat != 32 || hints.numItems < 1)
            return false;

        const auto flags = reinterpret_cast<const unsigned long*> (hints.data)[0];
        return (flags & (USPosition | PPosition)) != 0;
    }

    // A window already framed, mapped again after hiding, keeps its frame and place.
    void map (::Window client)
    {
        if (auto it = framed.find (client); it != framed.end())
        {
            x11().xMapWindow (display, client);
            x11().xMapWindow (display, it->second.frame);
            return;
        }

        XWindowAttributes a {};

        if (! x11().xGetWindowAttributes (display, client, &a))
            return;

        // Where the window asks to be (its place, with a position hint), else the middle of
        // the screen.
        Framed f;
        f.place = { a.x, a.y };

        // A 400x300 window with no hint on a 1920x1080 screen is placed at (760,390).
        if (! hasPositionHint (client))
            f.place = { (x11().xDisplayWidth (display, 0) - a.width) / 2, (x11().xDisplayHeight (display, 0) - a.height) / 2 };

        XSetWindowAttributes attributes {};
        attributes.background_pixel = 0x606060;
        attributes.event_mask = SubstructureRedirectMask | SubstructureNotifyMask;
        // The frame starts at the root's (0,0). Its redirect mask makes the client's later
        // requests, now that it is the frame's child, come to this manager.
        f.frame = x11().xCreateWindow (display, root, 0, 0,
                                       (unsigned) (a.width + frameLeft + frameRight), (unsigned) (a.height + frameTop + frameBottom),
                                       0, CopyFromParent, InputOutput, nullptr, CWBackPixel | CWEventMask, &attributes);

        // Order is left, right, top, bottom, set before reparenting so the client can read it when
        // it sees the new parent.
        const long extents[4] = { frameLeft, frameRight, frameTop, frameBottom };
        x11().xChangeProperty (display, client, atom ("_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                               reinterpret_cast<const unsigned char*> (extents), 4);
        x11().xReparentWindow (display, client, f.frame, frameLeft, frameTop);
        x11().xMapWindow (display, client);
        x11().xMapWindow (display, f.frame);

        // place() gets the entry stored in the map, not the local copy, so its placed flag sticks.
        auto& entry = framed[client] = f;
        shown[client].addIfNotAlreadyThere ({ a.width, a.height });

        // When places are late, the frame stays at the corner without WM_STATE until
        // placeFramed().
        if (! placesLate)
            place (client, entry);
    }

    // Events that are not held. A destroyed client takes its frame with it. An unmap reported
    // through a frame, rather than to the root, means the client hid itself, so its frame is
    // hidden too.
    void handleAtOnce (const XEvent& e)
    {
        if (e.type == DestroyNotify)
        {
            if (auto it = framed.find (e.xdestroywindow.window); it != framed.end())
            {
                x11().xDestroyWindow (display, it->second.frame);
                framed.erase (it);
            }
        }
        else if (e.type == UnmapNotify && e.xunmap.event != root)
        {
            if (auto it = framed.find (e.xunmap.window); it != framed.end())
                x11().xUnmapWindow (display, it->second.frame);
        }
    }

    // JUCE's connection is flushed under JUCE's lock, then this one is synced, so the events those
    // requests cause are queued before the loop drains them. The last sync flushes what
    // handleAtOnce sent.
    void collect()
    {
        // Everything JUCE has asked for so far reaches the server first.
        if (auto* juceDisplay = juce::XWindowSystem::getInstance()->getDisplay())
        {
            const juce::XWindowSystemUtilities::ScopedXLock lock;
            x11().xSync (juceDisplay, False);
        }

        sync();

        while (x11().xPending (display) > 0)
        {
            XEvent e {};
            x11().xNextEvent (display, &e);

            if (e.type == ConfigureRequest)
            {
                ++requests[e.xconfigurerequest.window];
                held.push_back (e);
            }
            else if (e.type == MapRequest)
            {
                held.push_back (e);
            }
            else
            {
                handleAtOnce (e);
            }
        }

        sync();
    }

    // Syncs after each request so its result is at the server when this returns.
    bool doNext()
    {
        if (held.empty())
            return false;

        const auto e = held.front();
        held.pop_front();

        if (e.type == ConfigureRequest)
            configure (e.xconfigurerequest);
        else
            map (e.xmaprequest.window);

        sync();
        return true;
    }
};

HeldWindowManager::HeldWindowManager() : state (std::make_unique<State>())
{
    juce::XWindowSystem::getInstance();     // JUCE loads Xlib's functions with its own connection
    auto& s = *state;
    s.display = x11().xOpenDisplay (nullptr);

    if (s.display == nullptr)
        return;

    // The trap covers the root selection below, where a second redirect on the root fails with an
    // error.
    s.trap.emplace (s.display);
    s.root = x11().xDefaultRootWindow (s.display);

    // A manager there already keeps the root's redirection: the selection fails.
    x11().xSelectInput (s.display, s.root, SubstructureRedirectMask | SubstructureNotifyMask);

    if (! s.trap->succeeded())
    {
        s.trap.reset();
        x11().xCloseDisplay (s.display);
        s.display = nullptr;
        return;
    }

    // An unmapped 1x1 window off screen. Root and check window both point to it through
    // _NET_SUPPORTING_WM_CHECK, as EWMH asks of a manager.
    s.check = x11().xCreateWindow (s.display, s.root, -10, -10, 1, 1, 0, CopyFromParent, InputOutput, nullptr, 0, nullptr);
    const auto supportingCheck = s.atom ("_NET_SUPPORTING_WM_CHECK");
    const auto supported = s.atom ("_NET_FRAME_EXTENTS");

    for (auto window : { s.root, s.check })
        x11().xChangeProperty (s.display, window, supportingCheck, XA_WINDOW, 32, PropModeReplace,
                               reinterpret_cast<const unsigned char*> (&s.check), 1);

    // Lists one atom, the frame extents.
    x11().xChangeProperty (s.display, s.root, s.atom ("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                           reinterpret_cast<const unsigned char*> (&supported), 1);
    s.sync();
}

HeldWindowManager::~HeldWindowManager()
{
    auto& s = *state;

    if (s.display == nullptr)
        return;

    // The windows still framed go back to the root where they stand, and the display has
    // no manager again.
    for (auto& [client, f] : s.framed)
    {
        XWindowAttributes frameAttributes {};
        x11().xGetWindowAttributes (s.display, f.frame, &frameAttributes);
        // A frame at (760,390) puts its client back at (761,410).
        x11().xReparentWindow (s.display, client, s.root, frameAttributes.x + frameLeft, frameAttributes.y + frameTop);
        x11().xDestroyWindow (s.display, f.frame);
    }

    x11().xDeleteProperty (s.display, s.root, s.atom ("_NET_SUPPORTING_WM_CHECK"));
    x11().xDeleteProperty (s.display, s.root, s.atom ("_NET_SUPPORTED"));
    x11().xDestroyWindow (s.display, s.check);
    s.sync();
    // The trap is released while the display it watches is still open.
    s.trap.reset();
    x11().xCloseDisplay (s.display);
}

bool HeldWindowManager::isRunning() const noexcept     { return state->display != nullptr; }

int HeldWindowManager::collect()
{
    state->collect();
    // Counts waiting places, sizes and mappings together.
    return (int) state->held.size();
}

bool HeldWindowManager::doNext()
{
    // Collects first, so new requests queue behind older ones rather than being skipped.
    state->collect();
    return state->doNext();
}

void HeldWindowManager::doAll()
{
    // Each step collects again, so requests the windows make in answer to one carried out are done
    // too; it stops when a collect leaves nothing waiting.
    while (doNext()) {}
}

void HeldWindowManager::setPlacesLate (bool late)      { state->placesLate = late; }

// Only frames not yet placed move; the sync makes their new places visible at the server before
// this returns.
void HeldWindowManager::placeFramed()
{
    for (auto& [client, f] : state->framed)
        if (! f.placed)
            state->place (client, f);

    state->sync();
}

int HeldWindowManager::countFramed() const      { return (int) state->framed.size(); }

int HeldWindowManager::countRequestsOf (juce::Component& window) const
{
    // Counts ConfigureRequests only, not mappings; a window that never asked gives 0.
    const auto it = state->requests.find (windowOf (window));
    return it != state->requests.end() ? it->second : 0;
}

juce::Array<juce::Point<int>> HeldWindowManager::sizesShown (juce::Component& window) const
{
    const auto it = state->shown.find (windowOf (window));
    return it != state->shown.end() ? it->second : juce::Array<juce::Point<int>>();
}

juce::Point<int> HeldWindowManager::framePosition (juce::Component& window) const
{
    return framePosition (windowOf (window));
}

juce::Point<int> HeldWindowManager::framePosition (unsigned long client) const
{
    auto& s = *state;
    const auto it = s.framed.find (client);
    int x = 0, y = 0;
    ::Window child = 0;
    // Translates the frame's corner to root coordinates, or the window's own corner when it has no
    // frame here.
    x11().xTranslateCoordinates (s.display, it != s.framed.end() ? it->second.frame : client, s.root, 0, 0, &x, &y, &child);
    return { x, y };
}

juce::Rectangle<int> HeldWindowManager::boundsOf (juce::Component& window) const
{
    auto& s = *state;
    const auto client = windowOf (window);
    ::Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;

    // The geometry gives only the size, since its x and y are relative to the parent; the
    // translation overwrites them with root coordinates. Either call failing gives an empty
    // rectangle.
    if (! x11().xGetGeometry (s.display, client, &root, &x, &y, &width, &height, &border, &depth)
         || ! x11().xTranslateCoordinates (s.display, client, s.root, 0, 0, &x, &y, &child))
        return {};

    return { x, y, (int) width, (int) height };
}

} // namespace varnibox::test

