// The main() of every test executable: a fresh temporary HOME for each test process
// (JUCE keeps application data under ~/.config and ignores XDG_CONFIG_HOME), and the
// JUCE message manager on the main thread for the whole run.

#include "tests/support/TestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>

namespace
{

juce::File& homeFolder()
{
    static juce::File home;
    return home;
}

std::string makeTemporaryHome()
{
    char pattern[] = "/tmp/varnibox-test-home-XXXXXX";
    if (const char* made = mkdtemp (pattern))
        return made;
    return {};
}

// JUCE's windows set the WM_PROTOCOLS property with an atom that it only looks up, never
// creates. A window manager creates it; a bare X server such as the tests' Xvfb has none, and
// the first window then dies of a BadAtom error. Create the atoms here, on a connection that
// stays open for the whole run so the server does not reset and forget them.
class WindowManagerAtoms
{
public:
    WindowManagerAtoms()
    {
        if (std::getenv ("DISPLAY") == nullptr || (x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL)) == nullptr)
            return;

        using OpenDisplay = void* (*) (const char*);
        using InternAtom = unsigned long (*) (void*, const char*, int);
        auto openDisplay = reinterpret_cast<OpenDisplay> (dlsym (x11, "XOpenDisplay"));
        auto internAtom = reinterpret_cast<InternAtom> (dlsym (x11, "XInternAtom"));
        if (openDisplay == nullptr || internAtom == nullptr || (display = openDisplay (nullptr)) == nullptr)
            return;

        for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                  "WM_CHANGE_STATE", "WM_STATE" })
            internAtom (display, name, 0);
    }

    ~WindowManagerAtoms()
    {
        using CloseDisplay = int (*) (void*);
        if (display != nullptr)
            if (auto closeDisplay = reinterpret_cast<CloseDisplay> (dlsym (x11, "XCloseDisplay")))
                closeDisplay (display);
    }

private:
    void* x11 = nullptr;
    void* display = nullptr;
};

// VARNIBOX_DISPLAY_SCALE=<n>: the process plays the standalone program on a desktop set to
// n times the pixels, as such a desktop tells it: an XSETTINGS owner publishing
// Gdk/WindowScalingFactor, and the work area that window managers set on the root window
// (JUCE takes a display's scale only together with it). JUCE reads both once, when it opens
// its display, and only in a standalone program; the owner stays for the whole run. Only for
// a display of the test's own (tests/ui/on_own_display.sh).
class StandaloneAtDisplayScale
{
public:
    StandaloneAtDisplayScale()
    {
        const char* wanted = std::getenv ("VARNIBOX_DISPLAY_SCALE");
        const int scale = wanted != nullptr ? std::atoi (wanted) : 0;
        if (scale <= 0 || std::getenv ("DISPLAY") == nullptr || (x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL)) == nullptr)
            return;

        using Window = unsigned long;
        using Atom = unsigned long;
        auto symbol = [this] (const char* name) { return dlsym (x11, name); };
        auto openDisplay = reinterpret_cast<void* (*) (const char*)> (symbol ("XOpenDisplay"));
        auto internAtom = reinterpret_cast<Atom (*) (void*, const char*, int)> (symbol ("XInternAtom"));
        auto rootWindow = reinterpret_cast<Window (*) (void*)> (symbol ("XDefaultRootWindow"));
        auto defaultScreen = reinterpret_cast<int (*) (void*)> (symbol ("XDefaultScreen"));
        auto displayWidth = reinterpret_cast<int (*) (void*, int)> (symbol ("XDisplayWidth"));
        auto displayHeight = reinterpret_cast<int (*) (void*, int)> (symbol ("XDisplayHeight"));
        auto createWindow = reinterpret_cast<Window (*) (void*, Window, int, int, unsigned, unsigned, unsigned, int, unsigned, void*, unsigned long, void*)> (symbol ("XCreateWindow"));
        auto changeProperty = reinterpret_cast<int (*) (void*, Window, Atom, Atom, int, int, const unsigned char*, int)> (symbol ("XChangeProperty"));
        auto setSelectionOwner = reinterpret_cast<int (*) (void*, Atom, Window, unsigned long)> (symbol ("XSetSelectionOwner"));
        auto sync = reinterpret_cast<int (*) (void*, int)> (symbol ("XSync"));

        if (openDisplay == nullptr || internAtom == nullptr || rootWindow == nullptr || defaultScreen == nullptr
            || displayWidth == nullptr || displayHeight == nullptr || createWindow == nullptr || changeProperty == nullptr
            || setSelectionOwner == nullptr || sync == nullptr || (display = openDisplay (nullptr)) == nullptr)
            return;

        constexpr Atom xaCardinal = 6;
        constexpr int propModeReplace = 0, inputOnly = 2, copyFromParent = 0;
        const auto root = rootWindow (display);
        const auto screen = defaultScreen (display);

        const long workArea[] = { 0, 0, displayWidth (display, screen), displayHeight (display, screen) };
        changeProperty (display, root, internAtom (display, "_NET_WORKAREA", 0), xaCardinal, 32, propModeReplace,
                        reinterpret_cast<const unsigned char*> (workArea), 4);

        // The XSETTINGS format: a header (byte order, serial, count), then each setting: type
        // (0, an integer), its name's length and name padded to four bytes, the serial of
        // its last change, its value.
        const std::string name = "Gdk/WindowScalingFactor";
        std::vector<unsigned char> settings;
        auto add32 = [&settings] (std::uint32_t v) { for (int i = 0; i < 4; ++i) settings.push_back ((unsigned char) (v >> (8 * i))); };
        settings = { 0 /* LSBFirst */, 0, 0, 0 };
        add32 (0);
        add32 (1);
        settings.insert (settings.end(), { 0, 0, (unsigned char) name.size(), (unsigned char) (name.size() >> 8) });
        settings.insert (settings.end(), name.begin(), name.end());
        settings.resize ((settings.size() + 3) & ~(size_t) 3, 0);
        add32 (0);
        add32 ((std::uint32_t) scale);

        const auto owner = createWindow (display, root, -10, -10, 1, 1, 0, copyFromParent, inputOnly, nullptr, 0, nullptr);
        const auto settingsAtom = internAtom (display, "_XSETTINGS_SETTINGS", 0);
        changeProperty (display, owner, settingsAtom, settingsAtom, 8, propModeReplace, settings.data(), (int) settings.size());
        setSelectionOwner (display, internAtom (display, "_XSETTINGS_S0", 0), owner, 0);
        sync (display, 0);

        juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    }

    ~StandaloneAtDisplayScale()
    {
        using CloseDisplay = int (*) (void*);
        if (display != nullptr)
            if (auto closeDisplay = reinterpret_cast<CloseDisplay> (dlsym (x11, "XCloseDisplay")))
                closeDisplay (display);
    }

private:
    void* x11 = nullptr;
    void* display = nullptr;
};

} // namespace

namespace varnibox::test
{

void pumpMessages (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

juce::File testHome()
{
    return homeFolder();
}

juce::File buildArtefact (const char* path)
{
    return juce::File (juce::String::fromUTF8 (path));
}

juce::File installCompanion (const char* builtPath, const juce::String& name)
{
    const auto source = buildArtefact (builtPath);
    const auto target = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                            .getChildFile ("VELK").getChildFile (name);
    if (! target.getParentDirectory().createDirectory() || ! source.copyFileTo (target))
        return {};
    if (::chmod (target.getFullPathName().toRawUTF8(), 0700) != 0)
        return {};
    return target;
}

} // namespace varnibox::test

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    const auto home = makeTemporaryHome();
    if (home.empty())
    {
        std::fprintf (stderr, "cannot create a temporary HOME\n");
        return 2;
    }
    setenv ("HOME", home.c_str(), 1);
    homeFolder() = juce::File (juce::String::fromUTF8 (home.c_str()));

    // Temporary files of the code under test (and of programs it starts) go inside HOME
    // too, so that removing HOME leaves nothing behind in the system's folder.
    const auto tmp = home + "/tmp";
    if (mkdir (tmp.c_str(), 0700) == 0)
        setenv ("TMPDIR", tmp.c_str(), 1);

    int result = 0;
    {
        const WindowManagerAtoms atoms;
        const StandaloneAtDisplayScale scaled;
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

    if (std::getenv ("VARNIBOX_KEEP_TEST_HOME") == nullptr)
        homeFolder().deleteRecursively();

    return result;
}
