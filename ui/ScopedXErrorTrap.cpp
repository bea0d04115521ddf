#include "ui/ScopedXErrorTrap.h"

#include <algorithm>
#include <mutex>
#include <vector>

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
std::mutex trapsLock;
std::vector<std::pair<void*, std::atomic<bool>*>> openTraps;

} // namespace

ScopedXErrorTrap::ScopedXErrorTrap (void* d) : display (d)
{
    auto& x = xlib();

    if (display == nullptr || ! x.isUsable())
        return;

    {
        const std::lock_guard<std::mutex> lock (trapsLock);
        openTraps.emplace_back (display, &failed);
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

    // In reverse, so that traps nested on one connection give back what each one found.
    for (int code = lastErrorCode; code >= firstErrorCode; --code)
        x.setConversion (display, code, replaced[code]);

    const std::lock_guard<std::mutex> lock (trapsLock);
    openTraps.erase (std::find (openTraps.begin(), openTraps.end(), std::make_pair (display, &failed)));
}

bool ScopedXErrorTrap::succeeded()
{
    if (hooked)
        xlib().sync (display, 0);

    return ! failed.load();
}

int ScopedXErrorTrap::noteError (void* d, void*, void*)
{
    {
        const std::lock_guard<std::mutex> lock (trapsLock);

        for (auto& [trapped, flag] : openTraps)
            if (trapped == d)
                flag->store (true);
    }

    // Zero: Xlib drops the error here, before the process's handler.
    return 0;
}

} // namespace varnibox
