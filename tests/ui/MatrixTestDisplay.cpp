// The UI tests share one X display with each other, run in parallel. A JUCE window
// looks at windows under the mouse, which may belong to another test process and be gone
// a moment later; the X error that follows ends the process through Xlib's default
// handler. A host installs its own handler (JUCE does so only in a standalone program);
// here the tests do, and let such errors pass.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <dlfcn.h>

namespace
{

int ignoreXError (Display*, XErrorEvent*)
{
    return 0;
}

class XErrorsPass final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The same library JUCE loads at run time, so the handler is the one it reports to.
        if (auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL))
            if (auto* setHandler = reinterpret_cast<XErrorHandler (*) (XErrorHandler)> (dlsym (x11, "XSetErrorHandler")))
                setHandler (ignoreXError);
    }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new XErrorsPass());

} // namespace
