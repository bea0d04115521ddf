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
    std::vector<ScopedXErrorTrap*> traps;     // in the order they opened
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

    bool first = true;

    {
        auto& open = openTraps();
        const std::lock_guard<std::mutex> lock (open.lock);

        for (auto* trap : open.traps)
            if (trap->display == display)
                first = false;

        holdsOriginal = first;
        open.traps.push_back (this);
    }

    registered = true;

    // Xlib is called outside our lock: it takes the connection's own lock, under which it
    // calls noteError, which takes ours.
    if (first)
        for (int code = firstErrorCode; code <= lastErrorCode; ++code)
            original[code] = x.setConversion (display, code, &noteError);
}

ScopedXErrorTrap::~ScopedXErrorTrap()
{
    if (! registered)
        return;

    auto& x = xlib();
    x.sync (display, 0);

    bool last = true;

    {
        auto& open = openTraps();
        const std::lock_guard<std::mutex> lock (open.lock);
        open.traps.erase (std::find (open.traps.begin(), open.traps.end(), this));

        // Traps that end before an older one on the same connection hold nothing; the oldest
        // hands what it holds to the next oldest.
        for (auto* trap : open.traps)
        {
            if (trap->display != display)
                continue;

            last = false;

            if (holdsOriginal)
            {
                for (int code = firstErrorCode; code <= lastErrorCode; ++code)
                    trap->original[code] = original[code].load();

                trap->holdsOriginal = true;
            }

            break;
        }
    }

    if (last)
        for (int code = firstErrorCode; code <= lastErrorCode; ++code)
            x.setConversion (display, code, original[code]);
}

bool ScopedXErrorTrap::succeeded()
{
    if (registered)
        xlib().sync (display, 0);

    return ! failed.load();
}

int ScopedXErrorTrap::noteError (void* d, void* error, void* wireError)
{
    const auto& event = *static_cast<XErrorEvent*> (error);     // Xlib fills it before asking us
    Conversion passOn = nullptr;
    bool caught = false;

    {
        auto& open = openTraps();
        const std::lock_guard<std::mutex> lock (open.lock);
        ScopedXErrorTrap* oldest = nullptr;

        for (auto* trap : open.traps)
        {
            if (trap->display != d)
                continue;

            if (oldest == nullptr)
                oldest = trap;

            if (trap->passedOnRequest != (int) event.request_code)
            {
                caught = true;
                trap->failed.store (true);
            }
        }

        if (! caught && oldest != nullptr)
            passOn = oldest->original[event.error_code].load();
    }

    // Zero: Xlib drops the error here, before the process's handler.
    if (caught)
        return 0;

    // As if no trap were there (also for an error that no open trap claims): on to what the
    // connection had before, and from there to the process's handler.
    return passOn != nullptr ? passOn (d, error, wireError) : 1;
}

} // namespace varnibox
