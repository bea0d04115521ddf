// JUCE's X11 declarations (the Xlib it loads at run time), which it shows only on
// request.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "ui/KeyForwarder.h"

#include "ui/ScopedXErrorTrap.h"

namespace varnibox
{
namespace
{

// Xlib's KeyPress and KeyRelease event types; JUCE's header removes Xlib's macro for the first.
constexpr int xKeyPressEvent = 2;
constexpr int xKeyReleaseEvent = 3;

class PeerKeyForwarder final : public KeyForwarder
{
public:
    bool forwardSpace (juce::Component& target, juce::Component& from) override
    {
        auto* peer = target.getPeer();

        if (peer == nullptr || peer == from.getPeer() || busy)
            return false;

        const juce::ScopedValueSetter<bool> guard (busy, true);
        peer->handleKeyPress (juce::KeyPress (juce::KeyPress::spaceKey));
        return true;
    }

    // Inside this process there is no host around an editor.
    bool forwardSpaceToHost (juce::Component&) override    { return false; }

private:
    bool busy = false;
};

/** Sends the key through the X server, on a connection of its own, to the window that the
    window manager manages for the target (the host's window when the target is embedded
    in it). Under a reparenting manager that is not the top-level window: the top-level
    window is the manager's frame, and a key sent there never reaches the host. */
class X11KeyForwarder final : public KeyForwarder
{
public:
    ~X11KeyForwarder() override
    {
        if (display != nullptr)
            x11().xCloseDisplay (display);
    }

    bool forwardSpace (juce::Component& target, juce::Component& from) override
    {
        if (busy)
            return false;

        auto* peer = target.getPeer();
        auto* fromPeer = from.getPeer();

        if (peer == nullptr || peer == fromPeer || ! openDisplay())
            return false;

        const juce::ScopedValueSetter<bool> guard (busy, true);

        // The windows asked about may be gone by the time the server answers.
        ScopedXErrorTrap trap (display);

        // Looked up again while there is none: a window manager may start later.
        if (wmState == None)
            wmState = x11().xInternAtom (display, "WM_STATE", True);

        const auto destination = findManagedWindow (windowOf (*peer));

        // A minimised host, or one on another workspace, is not viewable: focusing it would
        // fail, and it could not take the key anyway.
        if (destination == 0 || ! isViewable (destination)
             || (fromPeer != nullptr && destination == findManagedWindow (windowOf (*fromPeer))))
            return false;

        x11().xSetInputFocus (display, destination, RevertToParent, CurrentTime);
        sendSpace (destination);
        return trap.succeeded();
    }

    bool forwardSpaceToHost (juce::Component& embedded) override
    {
        if (busy)
            return false;

        auto* peer = embedded.getPeer();

        if (peer == nullptr || ! openDisplay())
            return false;

        const juce::ScopedValueSetter<bool> guard (busy, true);
        ScopedXErrorTrap trap (display);

        if (wmState == None)
            wmState = x11().xInternAtom (display, "WM_STATE", True);

        // Our own window, managed or top-level, is no host's: the key would come back to us.
        const auto own = windowOf (*peer);
        const auto destination = findManagedWindow (own);

        if (destination == 0 || destination == own || ! isViewable (destination))
            return false;

        // The keyboard focus stays with the editor, which the user clicked last: the host
        // takes a key sent to its window as its own, whoever has the focus.
        sendSpace (destination);
        return trap.succeeded();
    }

private:
    static juce::X11Symbols& x11()    { return *juce::X11Symbols::getInstance(); }

    void sendSpace (::Window destination)
    {
        XKeyEvent key {};
        key.display = display;
        key.window = destination;
        key.root = rootOf (destination);
        key.time = CurrentTime;
        key.same_screen = True;
        key.keycode = x11().xKeysymToKeycode (display, XK_space);

        // Press and release at once: a synthetic pair needs no pause between them, and
        // the message thread must not sleep.
        key.type = xKeyPressEvent;
        x11().xSendEvent (display, destination, True, KeyPressMask, reinterpret_cast<XEvent*> (&key));
        key.type = xKeyReleaseEvent;
        x11().xSendEvent (display, destination, True, KeyReleaseMask, reinterpret_cast<XEvent*> (&key));
    }

    static ::Window windowOf (juce::ComponentPeer& p)
    {
        return (::Window) (juce::pointer_sized_uint) p.getNativeHandle();
    }

    bool openDisplay()
    {
        if (display == nullptr)
            display = x11().xOpenDisplay (nullptr);

        return display != nullptr;
    }

    ::Window parentOf (::Window w, ::Window& root)
    {
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned int numChildren = 0;

        if (x11().xQueryTree (display, w, &root, &parent, &children, &numChildren) == 0)
            return 0;

        if (children != nullptr)
            x11().xFree (children);

        return parent;
    }

    ::Window rootOf (::Window w)
    {
        ::Window root = 0;
        parentOf (w, root);
        return root;
    }

    bool isManaged (::Window w)
    {
        if (wmState == None)
            return false;

        Atom type = None;
        int format = 0;
        unsigned long numItems = 0, bytesAfter = 0;
        unsigned char* data = nullptr;

        if (x11().xGetWindowProperty (display, w, wmState, 0, 0, False, AnyPropertyType,
                                      &type, &format, &numItems, &bytesAfter, &data) != Success)
            return false;

        if (data != nullptr)
            x11().xFree (data);

        return type != None;
    }

    bool isViewable (::Window w)
    {
        XWindowAttributes attributes {};
        return x11().xGetWindowAttributes (display, w, &attributes) != 0 && attributes.map_state == IsViewable;
    }

    // The first ancestor (or the window itself) that the window manager marks as its client
    // (WM_STATE); without a manager, the top-level window.
    ::Window findManagedWindow (::Window w)
    {
        ::Window topLevel = 0;

        for (int depth = 0; w != 0 && depth < 64; ++depth)
        {
            if (isManaged (w))
                return w;

            ::Window root = 0;
            const auto parent = parentOf (w, root);

            if (parent == 0 || parent == root)
            {
                topLevel = parent == 0 ? 0 : w;
                break;
            }

            w = parent;
        }

        return topLevel;
    }

    ::Display* display = nullptr;
    Atom wmState = None;
    bool busy = false;
};

} // namespace

std::unique_ptr<KeyForwarder> KeyForwarder::createForThisProcess()
{
    if (juce::JUCEApplicationBase::isStandaloneApp())
        return createThroughJuce();

    return createThroughX11();
}

std::unique_ptr<KeyForwarder> KeyForwarder::createThroughJuce()
{
    return std::make_unique<PeerKeyForwarder>();
}

std::unique_ptr<KeyForwarder> KeyForwarder::createThroughX11()
{
    return std::make_unique<X11KeyForwarder>();
}

} // namespace varnibox
