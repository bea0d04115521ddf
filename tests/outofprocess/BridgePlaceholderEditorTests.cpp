// The placeholder editor of a bridged plug-in: its text follows the bridge's real state,
// it hands its window to the bridge and takes the size of the plug-in's own editor, and
// closing it tells the bridge.

#include "outofprocess/bridge/BridgePluginAudioProcessorEditor.h"
#include "outofprocess/bridge/BridgePluginInstance.h"
#include "tests/outofprocess/BridgeClientTestRig.h"
#include "tests/outofprocess/FakeBridge.h"
#include "tests/support/LeakCheckOff.h"
#include "tests/support/TestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnibox
{
namespace
{

using test::FakeBridge;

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

TEST (BridgePlaceholder, HandsItsWindowToTheBridgeAndTakesThePluginEditorsSize)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";

    [[maybe_unused]] const test::LeakCheckOff xLibrariesNotOurs;
    FakeBridge fake;
    juce::PluginDescription d;
    BridgePluginInstance instance (d, "/fake/FakePlug", fake.clientOptions());
    ASSERT_TRUE (instance.isCreated());

    std::unique_ptr<juce::AudioProcessorEditor> editor (instance.createEditorIfNeeded());
    editor->addToDesktop (0);
    ASSERT_NE (editor->getPeer(), nullptr);
    const auto expectedHandle = juce::String::toHexString ((juce::int64) (juce::pointer_sized_uint) editor->getPeer()->getNativeHandle());

    ASSERT_TRUE (test::pumpUntil ([&] { return fake.count ("getEditorSize") == 1; }, 5000));
    const auto handle = fake.lastRequest ("transmitWindowHandle");
    ASSERT_NE (handle, nullptr);
    EXPECT_EQ (handle->getStringAttribute ("windowHandle"), expectedHandle);
    EXPECT_NE (expectedHandle, "0");

    EXPECT_TRUE (test::pumpUntil ([&] { return editor->getWidth() == 640 && editor->getHeight() == 480; }, 2000));

    // The timer stops after the size: nothing more is asked.
    test::pumpMessages (1300);
    EXPECT_EQ (fake.count ("getEditorSize"), 1);
    EXPECT_EQ (fake.count ("transmitWindowHandle"), 1);

    // Opened again, the placeholder has the plug-in editor's size from the start, so its
    // window goes on screen at that size.
    editor.reset();
    editor.reset (instance.createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getWidth(), 640);
    EXPECT_EQ (editor->getHeight(), 480);
}

} // namespace
} // namespace varnibox
