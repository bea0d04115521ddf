// The placeholder editor of a bridged plug-in: its text follows the bridge's real state,
// it hands the bridge a window of its own area and takes the size of the plug-in's own
// editor, and closing it tells the bridge.

#include "outofprocess/bridge/BridgePluginAudioProcessorEditor.h"
#include "outofprocess/bridge/BridgePluginInstance.h"
#include "tests/outofprocess/BridgeClientTestRig.h"
#include "tests/outofprocess/FakeBridge.h"
#include "tests/support/LeakCheckOff.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XWindowProbe.h"
#include "ui/ScopedXErrorTrap.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnibox
{
namespace
{

using test::FakeBridge;
using test::XWindowProbe;

TEST (BridgePlaceholder, StatusTextFollowsTheRealState)
{
    juce::PluginDescription d;

    {
        // No bridge listens and there is no program to start.
        const auto nothingThere = [] { FakeBridge gone; return gone.clientOptions(); }();
        BridgePluginInstance instance (d, "/fake/FakePlug", nothingThere);
        EXPECT_FALSE (instance.isBridgeRunning());
        EXPECT_EQ (instance.getStatusText(), "Relaybox not running, please contact VELK support");
    }

    FakeBridge fake;
    BridgePluginInstance instance (d, "/fake/FakePlug", fake.clientOptions());
    ASSERT_TRUE (instance.isCreated());
    EXPECT_EQ (instance.getStatusText(), "Just a moment please...");

    // The bridge goes away under a running instance.
    fake.closeClient();
    ASSERT_TRUE (test::pumpUntil ([&] { return ! instance.isBridgeConnected(); }, 3000));
    EXPECT_EQ (instance.getStatusText(), "Lost bridged connection...");
}

bool hasGreyNearTheCentre (const juce::Image& image)
{
    const auto centre = image.getBounds().getCentre();

    for (int y = centre.y - 12; y <= centre.y + 12; ++y)
        for (int x = centre.x - 150; x <= centre.x + 150; ++x)
        {
            const auto c = image.getPixelAt (x, y);
            if (c.getRed() > 100 && c.getRed() == c.getGreen() && c.getGreen() == c.getBlue())
                return true;
        }

    return false;
}

TEST (BridgePlaceholder, PaintsBlackWithGreyTextAndTellsTheBridgeWhenItCloses)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    juce::PluginDescription d;
    BridgePluginInstance instance (d, "/fake/FakePlug", fake.clientOptions());
    ASSERT_TRUE (instance.isCreated());

    std::unique_ptr<juce::AudioProcessorEditor> editor (instance.createEditorIfNeeded());
    ASSERT_NE (dynamic_cast<BridgePluginAudioProcessorEditor*> (editor.get()), nullptr);
    EXPECT_EQ (editor->getWidth(), 400);
    EXPECT_EQ (editor->getHeight(), 300);
    EXPECT_TRUE (fake.waitForRequest ("createEditor", 2000));

    const auto image = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    EXPECT_EQ (image.getPixelAt (2, 2), juce::Colour (0xff000000));
    EXPECT_EQ (image.getPixelAt (397, 297), juce::Colour (0xff000000));
    EXPECT_TRUE (hasGreyNearTheCentre (image));
    EXPECT_EQ (instance.getStatusText(), "Just a moment please...");

    editor.reset();
    EXPECT_EQ (instance.getActiveEditor(), nullptr);
    EXPECT_TRUE (fake.waitForRequest ("deleteEditor", 2000));
    EXPECT_TRUE (test::bridgeLogHas ("destruct default editor"));
}

/** The window handed to the bridge: the hexadecimal id in "transmitWindowHandle". */
XWindowProbe::WindowId handedWindow (FakeBridge& fake)
{
    const auto handle = fake.lastRequest ("transmitWindowHandle");
    return handle != nullptr ? (XWindowProbe::WindowId) handle->getStringAttribute ("windowHandle").getHexValue64() : 0;
}

XWindowProbe::WindowId nativeWindowOf (juce::Component& c)
{
    return (XWindowProbe::WindowId) (juce::pointer_sized_uint) c.getPeer()->getNativeHandle();
}

/** A host's window: the placeholder below a strip of 24 pixels, as below a menu bar. */
struct HostWindow
{
    explicit HostWindow (BridgePluginInstance& instance) : editor (instance.createEditorIfNeeded())
    {
        top.setSize (640, 600);
        top.addAndMakeVisible (*editor);
        editor->setTopLeftPosition (0, menuBarHeight);
        top.addToDesktop (0);
        top.setVisible (true);
    }

    static constexpr int menuBarHeight = 24;
    juce::Component top;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

// The plug-in's editor goes into a window of the placeholder's own area, which follows the
// placeholder within the host's window; when the placeholder goes, that window leaves the
// host's window before it goes too, and lives on until the bridge has closed the editor.
TEST (BridgePlaceholder, HandsTheBridgeAWindowOfItsOwnAreaThatOutlivesTheHostsWindow)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";

    [[maybe_unused]] const test::LeakCheckOff xLibrariesNotOurs;
    XWindowProbe probe;
    ASSERT_TRUE (probe.isOpen());
    FakeBridge fake;
    juce::PluginDescription d;
    BridgePluginInstance instance (d, "/fake/FakePlug", fake.clientOptions());
    ASSERT_TRUE (instance.isCreated());

    auto host = std::make_unique<HostWindow> (instance);
    auto& editor = host->editor;
    ASSERT_NE (host->top.getPeer(), nullptr);
    const auto hostWindow = nativeWindowOf (host->top);

    ASSERT_TRUE (test::pumpUntil ([&] { return fake.count ("getEditorSize") == 1; }, 5000));
    const auto area = handedWindow (fake);
    ASSERT_NE (area, 0u);
    EXPECT_NE (area, hostWindow);
    EXPECT_EQ (probe.parentOf (area), std::optional<XWindowProbe::WindowId> (hostWindow));

    // It takes the plug-in editor's size, and so does the window.
    EXPECT_TRUE (test::pumpUntil ([&] { return editor->getWidth() == 640 && editor->getHeight() == 480; }, 2000));
    EXPECT_TRUE (test::pumpUntil ([&] { return probe.boundsOf (area) == juce::Rectangle<int> (0, 24, 640, 480); }, 2000))
        << probe.boundsOf (area).value_or (juce::Rectangle<int>()).toString();
    EXPECT_TRUE (probe.isMapped (area));

    editor->setBounds (10, 30, 300, 200);
    EXPECT_TRUE (test::pumpUntil ([&] { return probe.boundsOf (area) == juce::Rectangle<int> (10, 30, 300, 200); }, 2000))
        << probe.boundsOf (area).value_or (juce::Rectangle<int>()).toString();

    // The timer stops after the size: nothing more is asked.
    test::pumpMessages (1300);
    EXPECT_EQ (fake.count ("getEditorSize"), 1);
    EXPECT_EQ (fake.count ("transmitWindowHandle"), 1);

    // The bridge's editor, a window of another client, inside. The placeholder goes, then
    // the host's window, as a plug-in window closes.
    const auto bridgesEditor = probe.makeWindowInside (area, { 0, 0, 300, 200 });
    ASSERT_NE (bridgesEditor, 0u);
    editor.reset();
    host.reset();
    EXPECT_TRUE (fake.waitForRequest ("deleteEditor", 2000));
    test::pumpMessages (300);
    EXPECT_EQ (probe.parentOf (area), std::optional<XWindowProbe::WindowId> (probe.rootWindow()));
    EXPECT_FALSE (probe.isMapped (area));
    EXPECT_EQ (probe.parentOf (bridgesEditor), std::optional<XWindowProbe::WindowId> (area));

    // The bridge closes its editor: the window goes too.
    probe.destroyWindow (bridgesEditor);
    EXPECT_TRUE (test::pumpUntil ([&] { return ! probe.parentOf (area).has_value(); }, 3000));

    // Opened again, the placeholder has the plug-in editor's size from the start, so its
    // window goes on screen at that size.
    std::unique_ptr<juce::AudioProcessorEditor> again (instance.createEditorIfNeeded());
    ASSERT_NE (again, nullptr);
    EXPECT_EQ (again->getWidth(), 640);
    EXPECT_EQ (again->getHeight(), 480);
}

// Without the bridge, the plug-in's editor is gone: the window hides and the placeholder's
// line saying so shows.
TEST (BridgePlaceholder, HidesTheEditorsWindowWhenTheConnectionIsLost)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";

    [[maybe_unused]] const test::LeakCheckOff xLibrariesNotOurs;
    XWindowProbe probe;
    ASSERT_TRUE (probe.isOpen());
    FakeBridge fake;
    juce::PluginDescription d;
    BridgePluginInstance instance (d, "/fake/FakePlug", fake.clientOptions());
    ASSERT_TRUE (instance.isCreated());

    HostWindow host (instance);
    ASSERT_TRUE (test::pumpUntil ([&] { return fake.count ("getEditorSize") == 1; }, 5000));
    const auto area = handedWindow (fake);
    EXPECT_TRUE (test::pumpUntil ([&] { return probe.isMapped (area); }, 2000));

    fake.closeClient();
    EXPECT_TRUE (test::pumpUntil ([&] { return ! probe.isMapped (area); }, 3000));
    EXPECT_EQ (instance.getStatusText(), "Lost bridged connection...");
}

// A host's window destroyed before the placeholder goes takes the area's window with it:
// the placeholder then makes no request on that window (in a host, an X error may end the
// host) and still tells the bridge.
TEST (BridgePlaceholder, MakesNoXErrorWhenTheHostsWindowWentFirst)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";

    [[maybe_unused]] const test::LeakCheckOff xLibrariesNotOurs;
    XWindowProbe probe;
    ASSERT_TRUE (probe.isOpen());
    FakeBridge fake;
    juce::PluginDescription d;
    BridgePluginInstance instance (d, "/fake/FakePlug", fake.clientOptions());
    ASSERT_TRUE (instance.isCreated());

    HostWindow host (instance);
    ASSERT_TRUE (test::pumpUntil ([&] { return fake.count ("getEditorSize") == 1; }, 5000));
    const auto area = handedWindow (fake);
    ASSERT_TRUE (probe.parentOf (area).has_value());

    {
        ScopedXErrorTrap trap (XWindowProbe::jucesDisplay());
        host.top.removeFromDesktop();
        EXPECT_FALSE (probe.parentOf (area).has_value()) << "gone with the host's window";
        host.editor->setSize (300, 200);
        host.editor.reset();
        test::pumpMessages (300);
        EXPECT_TRUE (trap.succeeded());
    }

    EXPECT_TRUE (fake.waitForRequest ("deleteEditor", 2000));
}

} // namespace
} // namespace varnibox
