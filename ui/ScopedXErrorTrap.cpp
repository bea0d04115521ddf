#include "ui/ScopedXErrorTrap.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>

#include <dlfcn.h>

namespace varnibox
{
namespace
{

// libX11 taken at run time, as JUCE itself does; the trap may run before JUCE has loaded
// it. It stays loaded to the end, like JUCE's.
struct Xlib
{
    Xlib()
    {
        if (auto* library = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE))
        {
            setConversion = reinterpret_cast<decltype (setConversion)> (dlsym (library, "XESetWireToError"));
            sync = reinterpret_cast<decltype (sync)> (dlsym (library, "XSync"));
        }
    }

    bool isUsable() const noexcept    { return setConversion != nullptr && sync != nullptr; }

    ScopedXErrorTrap::Conversion (*setConversion) (void*, int, ScopedXErrorTrap::Conversion) = nullptr;
    int (*sync) (void*, int) = nullptr;
};

Xlib& xlib()
{
    static Xlib x;
    return x;
}

// The error codes that X can report, core and extensions alike (0 is none).
constexpr int firstErrorCode = 1;
constexpr int lastErrorCode = 255;

// Which traps are open on which connection: Xlib reports an error with its connection only.
// Made on first use: a trap may open while the program's static objects are being made.
struct OpenTraps
{
    std::mutex lock;
    std::vector<ScopedXErrorTrap*> traps;     // innermost last
};

OpenTraps& openTraps()
{
    static OpenTraps t;
    return t;
}

} // namespace

ScopedXErrorTrap::ScopedXErrorTrap (void* d, int passedOnRequestCode)
    : display (d), passedOnRequest (passedOnRequestCode)
{
    auto& x = xlib();

    if (display == nullptr || ! x.isUsable())
        return;

    {
        auto& open = openTraps();
        const std::lock_guard<std::mutex> lock (open.lock);
        open.traps.push_back (this);
    }

    for (int code = firstErrorCode; code <= lastErrorCode; ++code)
        replaced[code] = x.setConversion (display, code, &noteError);

    hooked = true;
}

ScopedXErrorTrap::~ScopedXErrorTrap()
{
    if (! hooked)
        return;

    auto& x = xlib();
    x.sync (display, 0);

    // Each trap gives back what it found, so traps nested on one connection end in order.
    for (int code = firstErrorCode; code <= lastErrorCode; ++code)
        x.setConversion (display, code, replaced[code]);

    auto& open = openTraps();
    const std::lock_guard<std::mutex> lock (open.lock);
    open.traps.erase (std::find (open.traps.begin(), open.traps.end(), this));
}

bool ScopedXErrorTrap::succeeded()
{
    if (hooked)
        xlib().sync (display, 0);

    return ! failed.load();
}

int ScopedXErrorTrap::noteError (void* d, void* error, void* wireError)
{
    const auto& event = *static_cast<XErrorEvent*> (error);     // Xlib fills it before asking us
    Conversion passOn = nullptr;
    bool passed = false;

    {
        auto& open = openTraps();
        const std::lock_guard<std::mutex> lock (open.lock);

        // The innermost trap on this connection says whether the error goes on.
        for (auto it = open.traps.rbegin(); it != open.traps.rend(); ++it)
        {
            if ((*it)->display == d)
            {
                passed = (*it)->passedOnRequest == (int) event.request_code;
                passOn = (*it)->replaced[event.error_code];
                break;
            }
        }

        if (! passed)
            for (auto* trap : open.traps)
                if (trap->display == d)
                    trap->failed.store (true);
    }

    // Outside the lock: what was there before may be an outer trap of ours.
    if (passed)
        return passOn != nullptr ? passOn (d, error, wireError) : 1;

    // Zero: Xlib drops the error here, before the process's handler.
    return 0;
}

} // namespace varnibox
