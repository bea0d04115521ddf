// JUCE's X11 declarations (its display lock and the Xlib it loads at run time).
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "tests/ui/OtherXClient.h"

namespace varnibox::test
{
namespace
{
juce::X11Symbols& x11()    { return *juce::X11Symbols::getInstance(); }

// JUCE loads Xlib's functions when it opens its own connection.
void* openDisplay()
{
    juce::XWindowSystem::getInstance();
    return x11().xOpenDisplay (nullptr);
}
}

OtherXClient::OtherXClient() : display (openDisplay()) {}

OtherXClient::~OtherXClient()
{
    if (display != nullptr)
        x11().xCloseDisplay (static_cast<::Display*> (display));
}

void OtherXClient::askToClose (juce::Component& window)
{
    auto* d = static_cast<::Display*> (display);
    XEvent e {};
    e.xclient.type = ClientMessage;
    e.xclient.window = (::Window) (juce::pointer_sized_uint) window.getPeer()->getNativeHandle();
    e.xclient.message_type = x11().xInternAtom (d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long) x11().xInternAtom (d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    x11().xSendEvent (d, e.xclient.window, False, NoEventMask, &e);
    x11().xSync (d, False);
}

juce::uint32 OtherXClient::rgbAt (juce::Point<int> p)
{
    auto* d = static_cast<::Display*> (display);
    auto* image = x11().xGetImage (d, x11().xDefaultRootWindow (d), p.x, p.y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return 0;
    const auto pixel = XGetPixel (image, 0, 0);
    x11().xDestroyImage (image);
    return (juce::uint32) (pixel & 0xffffff);
}

int OtherXClient::eventsWaitingInJucesQueue()
{
    auto* d = juce::XWindowSystem::getInstance()->getDisplay();
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    return x11().xEventsQueued (d, QueuedAlready);
}

} // namespace varnibox::test
