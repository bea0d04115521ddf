// A bare JUCE window with a dialog, a menu or a plain window closed over it, again and again,
// with no input at all. After each close it reads the screen through an X connection of its
// own until the window beneath shows its own colour where the overlay was, and fails when
// that takes longer than a bound. With --pump it holds an XEventQueuePump; without one it
// is JUCE alone, the control.
// usage: closed_overlay <kinds, comma-separated: menu,alert,window> <rounds of each> [--pump]

#include "ui/ScopedWindowManagerAtoms.h"
#include "ui/XEventQueuePump.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <dlfcn.h>

namespace
{

const juce::Colour beneathColour (0xff20c040);

// Opaque, so that the X server keeps no copy of it: what an overlay covered comes back only
// when the window paints it again.
struct Beneath final : juce::Component
{
    Beneath()                              { setOpaque (true); }
    void paint (juce::Graphics& g) override { g.fillAll (beneathColour); }
};

/** One pixel of the screen as the X server shows it, on a connection that is not JUCE's. */
class Screen
{
public:
    Screen()
    {
        if ((library = dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL)) == nullptr)
            return;
        auto open = reinterpret_cast<void* (*) (const char*)> (dlsym (library, "XOpenDisplay"));
        close = reinterpret_cast<int (*) (void*)> (dlsym (library, "XCloseDisplay"));
        getImage = reinterpret_cast<decltype (getImage)> (dlsym (library, "XGetImage"));
        getPixel = reinterpret_cast<decltype (getPixel)> (dlsym (library, "XGetPixel"));
        destroyImage = reinterpret_cast<int (*) (void*)> (dlsym (library, "XDestroyImage"));
        rootOf = reinterpret_cast<unsigned long (*) (void*)> (dlsym (library, "XDefaultRootWindow"));
        if (open != nullptr && close != nullptr && getImage != nullptr && getPixel != nullptr
             && destroyImage != nullptr && rootOf != nullptr)
            display = open (nullptr);
    }

    ~Screen()
    {
        if (display != nullptr)
            close (display);
    }

    bool isOpen() const noexcept   { return display != nullptr; }

    juce::uint32 rgbAt (juce::Point<int> p)
    {
        auto* image = getImage (display, rootOf (display), p.x, p.y, 1, 1, ~0ul, 2 /* ZPixmap */);
        if (image == nullptr)
            return 0;
        const auto pixel = getPixel (image, 0, 0);
        destroyImage (image);
        return (juce::uint32) (pixel & 0xffffff);
    }

private:
    void* library = nullptr;
    void* display = nullptr;
    int (*close) (void*) = nullptr;
    void* (*getImage) (void*, unsigned long, int, int, unsigned, unsigned, unsigned long, int) = nullptr;
    unsigned long (*getPixel) (void*, int, int) = nullptr;
    int (*destroyImage) (void*) = nullptr;
    unsigned long (*rootOf) (void*) = nullptr;
};

/** Runs JUCE's loop until `condition` holds or `timeoutMs` pass; how long it took, or -1. */
double runUntil (std::function<bool()> condition, double timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (;;)
    {
        if (condition())
            return juce::Time::getMillisecondCounterHiRes() - start;
        if (juce::Time::getMillisecondCounterHiRes() - start > timeoutMs)
            return -1;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
}

std::unique_ptr<juce::Component> openOverlay (const juce::String& kind, juce::Point<int> centre)
{
    if (kind == "alert")
    {
        auto alert = std::make_unique<juce::AlertWindow> ("Scanning for plug-ins...", "Searching for all possible plug-in files...",
                                                          juce::MessageBoxIconType::NoIcon);
        alert->addToDesktop (juce::ComponentPeer::windowIsTemporary);
        alert->setVisible (true);
        alert->setCentrePosition (centre);
        return alert;
    }

    if (kind == "window")
    {
        auto window = std::make_unique<juce::DocumentWindow> ("over", juce::Colours::magenta, 0);
        window->setBounds (juce::Rectangle<int> (300, 150).withCentre (centre));
        window->setVisible (true);
        return window;
    }

    juce::PopupMenu menu;
    for (int i = 1; i <= 12; ++i)
        menu.addItem (i, "Item " + juce::String (i));
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetScreenArea ({ centre.x - 20, centre.y - 20, 1, 1 }));
    return {};
}

// Generous for a loaded machine; a stranded repaint waits for input that never comes.
constexpr double boundMs = 2000;

struct Outcome
{
    int failures = 0;       // -1: the rounds could not run at all
    double slowestMs = 0;
};

Outcome closeOverAgainAndAgain (const juce::String& kind, int rounds, juce::Point<int> centre,
                                const std::function<bool()>& showsBeneath)
{
    Outcome outcome;

    for (int round = 0; round < rounds; ++round)
    {
        if (runUntil (showsBeneath, 10000) < 0)
        {
            std::printf ("%s, round %d: the window beneath is not drawn\n", kind.toRawUTF8(), round);
            return { -1, 0 };
        }

        // What is measured is the close. On a loaded machine a menu can be dismissed, or a
        // manager can place a window elsewhere, before it is ever seen: open it again.
        std::unique_ptr<juce::Component> overlay;
        bool cameUp = false;

        for (int attempt = 0; attempt < 3 && ! cameUp; ++attempt)
        {
            juce::PopupMenu::dismissAllActiveMenus();
            overlay.reset();
            runUntil (showsBeneath, 10000);

            overlay = openOverlay (kind, centre);
            cameUp = runUntil ([&] { return ! showsBeneath(); }, 10000) >= 0;
        }

        if (! cameUp)
        {
            std::printf ("%s, round %d: it never came up over the window\n", kind.toRawUTF8(), round);
            return { -1, 0 };
        }

        // Closed from a message, as a program closes its dialogs, and timed from there.
        double closedAt = 0;
        juce::MessageManager::callAsync ([&]
        {
            closedAt = juce::Time::getMillisecondCounterHiRes();
            if (kind == "menu")
                juce::PopupMenu::dismissAllActiveMenus();
            else
                overlay.reset();
        });

        runUntil ([&] { return closedAt > 0; }, 10000);
        const auto shown = runUntil (showsBeneath, boundMs) >= 0;
        const auto sinceClose = juce::Time::getMillisecondCounterHiRes() - closedAt;

        std::printf ("%s, round %d: the window beneath shows again %s\n", kind.toRawUTF8(), round,
                     shown ? (juce::String (sinceClose, 1) + " ms after the close").toRawUTF8() : "not at all");

        if (shown)
            outcome.slowestMs = juce::jmax (outcome.slowestMs, sinceClose);
        else
            ++outcome.failures;
    }

    return outcome;
}

} // namespace

int main (int argc, char** argv)
{
    const auto kinds = juce::StringArray::fromTokens (argc > 1 ? argv[1] : "menu,alert,window", ",", {});
    const int rounds = argc > 2 ? std::atoi (argv[2]) : 5;
    const bool withPump = argc > 3 && std::strcmp (argv[3], "--pump") == 0;

    const varnibox::ScopedWindowManagerAtoms atoms;   // a bare server knows none of them
    const juce::ScopedJuceInitialiser_GUI gui;
    Screen screen;

    if (! screen.isOpen())
    {
        std::printf ("no X display\n");
        return 77;
    }

    std::unique_ptr<varnibox::XEventQueuePump> pump;
    if (withPump)
        pump = std::make_unique<varnibox::XEventQueuePump>();

    Beneath beneath;
    beneath.setBounds (100, 100, 500, 400);
    beneath.addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
    beneath.setVisible (true);

    const auto centre = beneath.getScreenBounds().getCentre();
    const auto wanted = (juce::uint32) (beneathColour.getARGB() & 0xffffff);
    auto showsBeneath = [&] { return screen.rgbAt (centre) == wanted; };

    int failures = 0;

    for (auto& kind : kinds)
    {
        const auto result = closeOverAgainAndAgain (kind, rounds, centre, showsBeneath);

        if (result.failures < 0)
            return 1;

        std::printf ("%s: %d of %d closes left it painted for more than %g ms; slowest repaint %.1f ms\n",
                     kind.toRawUTF8(), result.failures, rounds, boundMs, result.slowestMs);
        failures += result.failures;
    }

    beneath.removeFromDesktop();
    return failures == 0 ? 0 : 1;
}
