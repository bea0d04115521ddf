#include "ui/ScopedWindowManagerAtoms.h"

#include <atomic>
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
        sync         = reinterpret_cast<decltype (sync)>         (dlsym (library, "XSync"));
        setErrorHandler = reinterpret_cast<decltype (setErrorHandler)> (dlsym (library, "XSetErrorHandler"));
    }

    bool isUsable() const noexcept
    {
        return openDisplay != nullptr && closeDisplay != nullptr && internAtom != nullptr && sync != nullptr
            && setErrorHandler != nullptr;
    }

    void* library = nullptr;
    void* (*openDisplay) (const char*) = nullptr;
    int (*closeDisplay) (void*) = nullptr;
    unsigned long (*internAtom) (void*, const char*, int) = nullptr;
    int (*sync) (void*, int) = nullptr;
    using ErrorHandler = int (*) (void*, void*);
    ErrorHandler (*setErrorHandler) (ErrorHandler) = nullptr;
};

Xlib& xlib()
{
    static Xlib x;
    return x;
}

// Xlib's default handler ends the process on an error: one on our connection (a server
// short of memory) only costs the atoms; the rest goes to the handler we replaced.
std::atomic<void*> trappedDisplay { nullptr };
std::atomic<Xlib::ErrorHandler> previousHandler { nullptr };

int ignoreOurErrors (void* display, void* error)
{
    if (display == trappedDisplay.load())
        return 0;

    if (auto handler = previousHandler.load())
        return handler (display, error);

    return 0;
}

} // namespace

ScopedWindowManagerAtoms::ScopedWindowManagerAtoms()
{
    auto& x = xlib();

    if (! x.isUsable() || (display = x.openDisplay (nullptr)) == nullptr)
        return;

    trappedDisplay.store (display);
    previousHandler.store (x.setErrorHandler (&ignoreOurErrors));

    // JUCE's atoms that it looks up only when they exist. Without _MOTIF_WM_HINTS a window
    // that draws its own title bar would get the manager's frame and title bar as well.
    for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                              "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                              "_MOTIF_WM_HINTS" })
        x.internAtom (display, name, 0);

    x.sync (display, 0);
    x.setErrorHandler (previousHandler.load());
    trappedDisplay.store (nullptr);
}

ScopedWindowManagerAtoms::~ScopedWindowManagerAtoms()
{
    if (display != nullptr)
        xlib().closeDisplay (display);
}

} // namespace varnibox
