// JUCE's X11 declarations (its display, its lock and the Xlib it loads at run time), which
// it shows only on request.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "outofprocess/bridge/BridgeEditorArea.h"

namespace varnibox
{
namespace
{

::Display* jucesDisplay()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
}

/** Where the placeholder is inside its peer's window, in the server's pixels (never empty:
    X refuses a window of no size). */
juce::Rectangle<int> physicalArea (const juce::Component& placeholder, juce::ComponentPeer& peer)
{
    auto& top = peer.getComponent();
    const auto local = top.getLocalArea (&placeholder, placeholder.getLocalBounds());
    const auto scale = (float) (top.getDesktopScaleFactor() * peer.getPlatformScaleFactor());
    const auto area = (local.toFloat() * scale).getSmallestIntegerContainer();
    return area.withSize (juce::jmax (1, area.getWidth()), juce::jmax (1, area.getHeight()));
}

bool holdsWindows (::Display* display, ::Window window)
{
    auto& x11 = *juce::X11Symbols::getInstance();
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int numChildren = 0;

    if (x11.xQueryTree (display, window, &root, &parent, &children, &numChildren) == 0)
        return false;

    if (children != nullptr)
        x11.xFree (children);

    return numChildren > 0;
}

void destroyWindow (::Display* display, ::Window window)
{
    auto& x11 = *juce::X11Symbols::getInstance();
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    x11.xDestroyWindow (display, window);
    x11.xFlush (display);
}

// How long a window left behind waits for the bridge to close the editor inside (a bridge
// busy elsewhere, or hung), and how often it is looked at.
constexpr juce::uint32 leftBehindMaxMs = 30000;
constexpr int leftBehindCheckMs = 100;

} // namespace

/** The windows that areas left behind, unmapped under the root window, until they are
    empty or have waited long enough; whatever is left goes with JUCE's shutdown, before
    its display does. */
class BridgeEditorArea::LeftBehind final : private juce::Timer,
                                           private juce::DeletedAtShutdown
{
public:
    ~LeftBehind() override
    {
        if (auto* display = jucesDisplay())
            for (auto& w : windows)
                destroyWindow (display, w.window);

        clearSingletonInstance();
    }

    void add (::Window window)
    {
        windows.push_back ({ window, juce::Time::getMillisecondCounter() });
        startTimer (leftBehindCheckMs);
    }

    int size() const noexcept     { return (int) windows.size(); }

    JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (LeftBehind)

private:
    void timerCallback() override
    {
        auto* display = jucesDisplay();
        const auto now = juce::Time::getMillisecondCounter();

        for (auto it = windows.begin(); it != windows.end();)
        {
            if (display == nullptr)
            {
                it = windows.erase (it);
            }
            else if (now - it->leftMs > leftBehindMaxMs || ! holdsWindows (display, it->window))
            {
                destroyWindow (display, it->window);
                it = windows.erase (it);
            }
            else
            {
                ++it;
            }
        }

        if (windows.empty())
            stopTimer();
    }

    struct Entry
    {
        ::Window window = 0;
        juce::uint32 leftMs = 0;
    };

    std::vector<Entry> windows;
};

JUCE_IMPLEMENT_SINGLETON (BridgeEditorArea::LeftBehind)

int BridgeEditorArea::getNumWindowsLeftBehind()
{
    auto* leftBehind = LeftBehind::getInstanceWithoutCreating();
    return leftBehind != nullptr ? leftBehind->size() : 0;
}

BridgeEditorArea::BridgeEditorArea (juce::Component& p)
    : juce::ComponentMovementWatcher (&p), placeholder (p)
{
}

BridgeEditorArea::~BridgeEditorArea()
{
    if (! isAlive())
        return;

    // Out of the top-level window, which is about to go, before the bridge has closed the
    // editor inside.
    auto* display = jucesDisplay();
    auto& x11 = *juce::X11Symbols::getInstance();

    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        x11.xUnmapWindow (display, (::Window) window);
        x11.xReparentWindow (display, (::Window) window, x11.xRootWindow (display, x11.xDefaultScreen (display)), 0, 0);
        x11.xFlush (display);
    }

    LeftBehind::getInstance()->add ((::Window) window);
}

BridgeEditorArea::WindowId BridgeEditorArea::getWindowId()
{
    if (! isAlive())
        create();

    return isAlive() ? window : 0;
}

bool BridgeEditorArea::isAlive() const
{
    // Destroyed by the server with its peer's window. (A new peer at the same address has
    // another id.)
    return window != 0 && jucesDisplay() != nullptr
        && juce::ComponentPeer::isValidPeer (holder) && holder->getUniqueID() == holderId;
}

void BridgeEditorArea::create()
{
    auto* peer = placeholder.getPeer();
    auto* display = jucesDisplay();

    if (peer == nullptr || display == nullptr)
        return;

    auto& x11 = *juce::X11Symbols::getInstance();
    const auto area = physicalArea (placeholder, *peer);

    // Black, as the placeholder is, where the plug-in's editor leaves some of it uncovered.
    // Never taken in by a window manager, should it ever stand alone.
    XSetWindowAttributes attributes {};
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    attributes.override_redirect = True;

    const juce::XWindowSystemUtilities::ScopedXLock lock;
    window = (WindowId) x11.xCreateWindow (display, (::Window) (juce::pointer_sized_uint) peer->getNativeHandle(),
                                           area.getX(), area.getY(), (unsigned int) area.getWidth(), (unsigned int) area.getHeight(),
                                           0, CopyFromParent, InputOutput, nullptr,
                                           CWBackPixel | CWBorderPixel | CWOverrideRedirect, &attributes);
    holder = peer;
    holderId = peer->getUniqueID();

    if (shown && placeholder.isShowing())
        x11.xMapWindow (display, (::Window) window);

    // On the server before its id goes to the bridge program, which uses it at once.
    x11.xSync (display, False);
}

void BridgeEditorArea::place()
{
    if (! isAlive() || placeholder.getPeer() != holder)
        return;

    const auto area = physicalArea (placeholder, *holder);
    auto* display = jucesDisplay();
    auto& x11 = *juce::X11Symbols::getInstance();
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    x11.xMoveResizeWindow (display, (::Window) window, area.getX(), area.getY(), (unsigned int) area.getWidth(), (unsigned int) area.getHeight());
    x11.xFlush (display);
}

void BridgeEditorArea::setShown (bool shouldBeShown)
{
    shown = shouldBeShown;
    componentVisibilityChanged();
}

void BridgeEditorArea::componentMovedOrResized (bool, bool)
{
    place();
}

void BridgeEditorArea::componentPeerChanged()
{
    // Gone with its peer's window, or left in a window that no longer shows the placeholder.
    if (! isAlive())
        window = 0;
    else if (placeholder.getPeer() != holder)
        destroyWindow (jucesDisplay(), (::Window) std::exchange (window, 0));
}

void BridgeEditorArea::componentVisibilityChanged()
{
    if (! isAlive())
        return;

    auto* display = jucesDisplay();
    auto& x11 = *juce::X11Symbols::getInstance();
    const juce::XWindowSystemUtilities::ScopedXLock lock;

    if (shown && placeholder.isShowing())
        x11.xMapWindow (display, (::Window) window);
    else
        x11.xUnmapWindow (display, (::Window) window);

    x11.xFlush (display);
}

} // namespace varnibox
