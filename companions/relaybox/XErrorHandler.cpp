#include "companions/relaybox/XErrorHandler.h"

#include "outofprocess/BridgeLog.h"

#include <atomic>
#include <cstdio>

#include <X11/Xlib.h>

#include <dlfcn.h>

namespace varnibox::relaybox
{
namespace
{

// The lines written at the most: a plug-in drawing into a window that has gone can fail
// for every frame until its editor is closed.
constexpr int maxNotedErrors = 200;

std::atomic<int> errorsSeen { 0 };

int noteError (Display*, XErrorEvent* error)
{
    const int number = ++errorsSeen;

    if (number > maxNotedErrors)
        return 0;

    // Nothing here may talk to the server: Xlib is inside a request of this connection.
    char line[160];
    std::snprintf (line, sizeof (line), "Relaybox: X error %d of request %d.%d on 0x%lx, ignored%s",
                   (int) error->error_code, (int) error->request_code, (int) error->minor_code,
                   (unsigned long) error->resourceid, number == maxNotedErrors ? " (no more are noted)" : "");
    std::fprintf (stderr, "%s\n", line);
    writeBridgeLog (line);
    return 0;
}

} // namespace

void installXErrorHandler()
{
    // libX11 taken at run time, as JUCE does (a bridge without X serves audio all the
    // same). The same library serves every connection in the process, the plug-ins' too.
    auto* library = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);

    if (library == nullptr)
        return;

    using Handler = int (*) (Display*, XErrorEvent*);

    if (auto* setHandler = reinterpret_cast<Handler (*) (Handler)> (dlsym (library, "XSetErrorHandler")))
        setHandler (&noteError);
}

} // namespace varnibox::relaybox
