#include "ui/ScopedWindowManagerAtoms.h"

#include "ui/ScopedXErrorTrap.h"

#include <initializer_list>

#include <dlfcn.h>

namespace varnibox
{
namespace
{

// libX11 taken at run time, as JUCE itself does (its own loader is not ready yet here). It
// stays loaded to the end: Xlib keeps caches in its globals for good, and unloaded with
// them they would look like leaks.
struct Xlib
{
    Xlib()
    {
        if ((library = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE)) == nullptr)
            return;

        openDisplay  = reinterpret_cast<decltype (openDisplay)>  (dlsym (library, "XOpenDisplay"));
        closeDisplay = reinterpret_cast<decltype (closeDisplay)> (dlsym (library, "XCloseDisplay"));
        internAtom   = reinterpret_cast<decltype (internAtom)>   (dlsym (library, "XInternAtom"));
    }

    bool isUsable() const noexcept
    {
        return openDisplay != nullptr && closeDisplay != nullptr && internAtom != nullptr;
    }

    void* library = nullptr;
    void* (*openDisplay) (const char*) = nullptr;
    int (*closeDisplay) (void*) = nullptr;
    unsigned long (*internAtom) (void*, const char*, int) = nullptr;
};

Xlib& xlib()
{
    static Xlib x;
    return x;
}

} // namespace

ScopedWindowManagerAtoms::ScopedWindowManagerAtoms()
{
    auto& x = xlib();

    if (! x.isUsable() || (display = x.openDisplay (nullptr)) == nullptr)
        return;

    // An error here (a server short of memory) only costs the atoms; Xlib's default handler
    // would end the process for it.
    const ScopedXErrorTrap trap (display);

    // JUCE's atoms that it looks up only when they exist. Without _MOTIF_WM_HINTS a window
    // that draws its own title bar would get the manager's frame and title bar as well.
    for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                              "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                              "_MOTIF_WM_HINTS" })
        x.internAtom (display, name, 0);
}

ScopedWindowManagerAtoms::~ScopedWindowManagerAtoms()
{
    if (display != nullptr)
        xlib().closeDisplay (display);
}

} // namespace varnibox
