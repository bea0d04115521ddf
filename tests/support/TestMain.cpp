// The main() of every test executable: a fresh temporary HOME for each test process
// (JUCE keeps application data under ~/.config and ignores XDG_CONFIG_HOME), and the
// JUCE message manager on the main thread for the whole run.

#include "tests/support/TestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

    if (std::getenv ("VARNIBOX_KEEP_TEST_HOME") == nullptr)
        homeFolder().deleteRecursively();

    return result;
}
