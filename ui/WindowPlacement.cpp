// JUCE's X11 declarations (its display lock and the Xlib it loads at run time), which it
// shows only on request.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "ui/WindowPlacement.h"

#include "ui/ScopedXErrorTrap.h"

#include <algorithm>

namespace varnibox
{
namespace
{

#if JUCE_LINUX || JUCE_BSD
bool hasProperty (::Display* display, ::Window window, const char* name)
{
    const auto atom = juce::XWindowSystemUtilities::Atoms::getIfExists (display, name);

    if (atom == None)
        return false;

    const juce::XWindowSystemUtilities::GetXProperty property (display, window, atom, 0, 1, false, AnyPropertyType);
    return property.success && property.actualType != None;
}

/** The window that a property of `window` names, where it names one. */
std::optional<::Window> namedWindow (::Display* display, ::Window window, const char* name)
{
    const auto atom = juce::XWindowSystemUtilities::Atoms::getIfExists (display, name);

    if (atom == None)
        return std::nullopt;

    const juce::XWindowSystemUtilities::GetXProperty property (display, window, atom, 0, 1, false, XA_WINDOW);

    if (! property.success || property.actualType != XA_WINDOW || property.actualFormat != 32
        || property.numItems != 1 || property.data == nullptr)
        return std::nullopt;

    return (::Window) *reinterpret_cast<const unsigned long*> (property.data);
}

/** A running window manager names a check window of its own on the root window, and that
    window names itself the same way. A manager that has ended leaves the root's property
    behind, naming a window that is gone (or, once the server has given its id again,
    another client's window). */
bool windowManagerRuns (::Display* display, ::Window root)
{
    const auto check = namedWindow (display, root, "_NET_SUPPORTING_WM_CHECK");

    if (! check)
        return false;

    ScopedXErrorTrap trap (display);    // asked of a window that may be gone
    const auto named = namedWindow (display, *check, "_NET_SUPPORTING_WM_CHECK");
    return trap.succeeded() && named == check;
}

bool listsAtom (::Display* display, ::Window window, const char* listName, const char* name)
{
    const auto list = juce::XWindowSystemUtilities::Atoms::getIfExists (display, listName);
    const auto wanted = juce::XWindowSystemUtilities::Atoms::getIfExists (display, name);

    if (list == None || wanted == None)
        return false;

    const juce::XWindowSystemUtilities::GetXProperty property (display, window, list, 0, 4096, false, XA_ATOM);

    if (! property.success || property.actualFormat != 32 || property.data == nullptr)
        return false;

    const auto* atoms = reinterpret_cast<const unsigned long*> (property.data);
    return std::find (atoms, atoms + property.numItems, (unsigned long) wanted) != atoms + property.numItems;
}
#endif

} // namespace

std::optional<juce::Point<int>> WindowPlacement::getPlacedFramePosition (juce::ComponentPeer& peer)
{
   #if JUCE_LINUX || JUCE_BSD
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();

    if (display == nullptr)
        return peer.getComponent().getPosition();

    const juce::XWindowSystemUtilities::ScopedXLock lock;
    auto& x = *juce::X11Symbols::getInstance();
    const auto root = x.xRootWindow (display, x.xDefaultScreen (display));
    const auto window = (::Window) (juce::pointer_sized_uint) peer.getNativeHandle();

    if (! windowManagerRuns (display, root))
        return peer.getComponent().getPosition();

    if (! hasProperty (display, window, "WM_STATE"))
        return std::nullopt;

    int left = 0, top = 0;

    if (listsAtom (display, root, "_NET_SUPPORTED", "_NET_FRAME_EXTENTS"))
    {
        const auto extents = juce::XWindowSystemUtilities::Atoms::getIfExists (display, "_NET_FRAME_EXTENTS");
        const juce::XWindowSystemUtilities::GetXProperty property (display, window, extents, 0, 4, false, XA_CARDINAL);

        if (! property.success || property.actualFormat != 32 || property.numItems < 4)
            return std::nullopt;

        const auto* sizes = reinterpret_cast<const unsigned long*> (property.data);    // left, right, top, bottom
        left = (int) sizes[0];
        top = (int) sizes[2];
    }

    int rootX = 0, rootY = 0;
    ::Window child = 0;

    if (! x.xTranslateCoordinates (display, window, root, 0, 0, &rootX, &rootY, &child))
        return std::nullopt;

    // Rounded as JUCE rounds a window's own place (not cut off), so that the two agree at any
    // display scale.
    return juce::Desktop::getInstance().getDisplays()
               .physicalToLogical (juce::Point<float> ((float) (rootX - left), (float) (rootY - top))).roundToInt();
   #else
    return peer.getComponent().getPosition();
   #endif
}

std::optional<juce::Rectangle<int>> WindowPlacement::getBoundsOnServer (juce::ComponentPeer& peer)
{
   #if JUCE_LINUX || JUCE_BSD
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();

    if (display == nullptr)
        return std::nullopt;

    const juce::XWindowSystemUtilities::ScopedXLock lock;
    auto& x = *juce::X11Symbols::getInstance();
    const auto window = (::Window) (juce::pointer_sized_uint) peer.getNativeHandle();
    ::Window root = 0, child = 0;
    int localX = 0, localY = 0, rootX = 0, rootY = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;

    if (! x.xGetGeometry (display, (::Drawable) window, &root, &localX, &localY, &width, &height, &border, &depth)
         || ! x.xTranslateCoordinates (display, window, root, 0, 0, &rootX, &rootY, &child))
        return std::nullopt;

    // The same conversion as JUCE's own when it reads a top-level window's place.
    return juce::Desktop::getInstance().getDisplays().physicalToLogical (juce::Rectangle<int> (rootX, rootY, (int) width, (int) height));
   #else
    return peer.getBounds();
   #endif
}

void WindowPlacement::paintBeforeShowing (juce::ComponentPeer& peer)
{
    peer.repaint (peer.getComponent().getLocalBounds());
    peer.performAnyPendingRepaintsNow();
}

} // namespace varnibox
