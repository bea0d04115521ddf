#include "ui/KeyForwarder.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

// Xlib's event-type macros would rename juce::KeyPress.
constexpr int xKeyPressEvent = KeyPress;
constexpr int xKeyReleaseEvent = KeyRelease;
#undef KeyPress
#undef KeyRelease

#include <dlfcn.h>

namespace varnibox
{
namespace
{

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

private:
    bool busy = false;
};

/** libX11 taken at run time, as JUCE itself does, so that no deliverable links it. */
class X11KeyForwarder final : public KeyForwarder
{
public:
    X11KeyForwarder()
    {
        library = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);

        if (library == nullptr)
            return;

        openDisplay    = reinterpret_cast<decltype (openDisplay)>    (dlsym (library, "XOpenDisplay"));
        closeDisplay   = reinterpret_cast<decltype (closeDisplay)>   (dlsym (library, "XCloseDisplay"));
        queryTree      = reinterpret_cast<decltype (queryTree)>      (dlsym (library, "XQueryTree"));
        freeMemory     = reinterpret_cast<decltype (freeMemory)>     (dlsym (library, "XFree"));
        setInputFocus  = reinterpret_cast<decltype (setInputFocus)>  (dlsym (library, "XSetInputFocus"));
        sendEvent      = reinterpret_cast<decltype (sendEvent)>      (dlsym (library, "XSendEvent"));
        keysymToKeycode = reinterpret_cast<decltype (keysymToKeycode)> (dlsym (library, "XKeysymToKeycode"));
        flush          = reinterpret_cast<decltype (flush)>          (dlsym (library, "XFlush"));
    }

    ~X11KeyForwarder() override
    {
        if (display != nullptr)
            closeDisplay (display);

        if (library != nullptr)
            dlclose (library);
    }

    bool forwardSpace (juce::Component& target, juce::Component& from) override
    {
        if (! isUsable() || busy)
            return false;

        auto* peer = target.getPeer();
        auto* fromPeer = from.getPeer();

        if (peer == nullptr || peer == fromPeer)
            return false;

        if (display == nullptr)
            display = openDisplay (nullptr);

        if (display == nullptr)
            return false;

        const juce::ScopedValueSetter<bool> guard (busy, true);
        const auto destination = findTopLevel ((::Window) (juce::pointer_sized_uint) peer->getNativeHandle());

        if (destination == 0
             || (fromPeer != nullptr && destination == findTopLevel ((::Window) (juce::pointer_sized_uint) fromPeer->getNativeHandle())))
            return false;

        setInputFocus (display, destination, RevertToParent, CurrentTime);

        XKeyEvent key {};
        key.display = display;
        key.window = destination;
        key.root = rootOf (destination);
        key.time = CurrentTime;
        key.same_screen = True;
        key.keycode = keysymToKeycode (display, XK_space);

        // Press and release at once: a synthetic pair needs no pause between them, and
        // the message thread must not sleep.
        key.type = xKeyPressEvent;
        sendEvent (display, destination, True, KeyPressMask, reinterpret_cast<XEvent*> (&key));
        key.type = xKeyReleaseEvent;
        sendEvent (display, destination, True, KeyReleaseMask, reinterpret_cast<XEvent*> (&key));
        flush (display);
        return true;
    }

private:
    bool isUsable() const noexcept
    {
        return openDisplay != nullptr && closeDisplay != nullptr && queryTree != nullptr && freeMemory != nullptr
            && setInputFocus != nullptr && sendEvent != nullptr && keysymToKeycode != nullptr && flush != nullptr;
    }

    ::Window parentOf (::Window w, ::Window& root)
    {
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned int numChildren = 0;

        if (queryTree (display, w, &root, &parent, &children, &numChildren) == 0)
            return 0;

        if (children != nullptr)
            freeMemory (children);

        return parent;
    }

    ::Window rootOf (::Window w)
    {
        ::Window root = 0;
        parentOf (w, root);
        return root;
    }

    // The host's own window: the last ancestor below the root.
    ::Window findTopLevel (::Window w)
    {
        for (int depth = 0; w != 0 && depth < 64; ++depth)
        {
            ::Window root = 0;
            const auto parent = parentOf (w, root);

            if (parent == 0 || parent == root)
                return w;

            w = parent;
        }

        return 0;
    }

    void* library = nullptr;
    ::Display* display = nullptr;
    bool busy = false;

    ::Display* (*openDisplay) (const char*) = nullptr;
    int (*closeDisplay) (::Display*) = nullptr;
    int (*queryTree) (::Display*, ::Window, ::Window*, ::Window*, ::Window**, unsigned int*) = nullptr;
    int (*freeMemory) (void*) = nullptr;
    int (*setInputFocus) (::Display*, ::Window, int, ::Time) = nullptr;
    int (*sendEvent) (::Display*, ::Window, int, long, XEvent*) = nullptr;
    KeyCode (*keysymToKeycode) (::Display*, KeySym) = nullptr;
    int (*flush) (::Display*) = nullptr;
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
