// A bridged plug-in's window against the real bridge program: the plug-in's editor lies in
// the placeholder's area, below the window's menu bar, and closing the window again and
// again (as a window manager closes it, or with the window destroyed before its editor)
// never ends the bridge program, which goes on serving another node's audio.

#include "base/ProcessStores.h"
#include "outofprocess/bridge/BridgeClientOptions.h"
#include "outofprocess/bridge/BridgeEditorArea.h"
#include "outofprocess/bridge/BridgeLauncher.h"
#include "outofprocess/bridge/BridgePluginInstance.h"
#include "processor/QuadrixFilter.h"
#include "tests/outofprocess/BridgeClientTestRig.h"
#include "tests/support/LeakCheckOff.h"
#include "tests/support/PluginHosting.h"
#include "tests/support/TestArtefacts.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XWindowProbe.h"
#include "tests/ui/OtherXClient.h"
#include "ui/PluginWindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/wait.h>

namespace varnibox::test
{
namespace
{

constexpr double sampleRateHz = 48000.0;
constexpr int blockSize = 256;

struct CloseCase
{
    const char* name;
    const char* format;          // of the plug-in in the window: "VST" (a menu bar) or "VST3"
    bool windowGoesFirst;        // destroyed before its editor, else closed as a manager does
};

class BridgedPluginWindow : public ::testing::TestWithParam<CloseCase>
{
protected:
    void SetUp() override
    {
        if (std::getenv ("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs an X display";

        keepAudioPipesInTestHome();
        ASSERT_TRUE (installCompanion (VARNIBOX_COMPANION_Relaybox, "Relaybox").existsAsFile());
        port = freeLoopbackPort();
        ASSERT_NE (port, 0);
        ::setenv ("VARNIBOX_RELAYBOX_IDLE_MS", "1000", 1);
        BridgeClientOptions::overridePortForTests (port);

        // The editor's window handed over and its size asked at once, not after seconds.
        BridgeTimeouts quick;
        quick.replyWaitMs = 15000;
        quick.editorHandOverMs = 50;
        BridgeClientOptions::overrideTimeoutsForTests (quick);
        switchBridgeLogOn();
    }

    void TearDown() override
    {
        for (auto pid : BridgeLauncher::runningChildren())
        {
            ::kill (pid, SIGTERM);
            pumpUntil ([pid] { return ! BridgeLauncher::isRunning (pid); }, 3000);

            if (BridgeLauncher::isRunning (pid))
            {
                ::kill (pid, SIGKILL);
                int status = 0;
                ::waitpid (pid, &status, 0);
            }
        }

        BridgeClientOptions::overridePortForTests (0);
        BridgeClientOptions::overrideTimeoutsForTests (BridgeTimeouts());
        ProcessStores::resetForTests();
    }

    int port = 0;
};

juce::AudioBuffer<float> sine (int offset)
{
    juce::AudioBuffer<float> b (2, blockSize);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            b.setSample (ch, i, 0.4f * (float) std::sin (0.05 * (offset + i) + ch));

    return b;
}

/** The bridge program's windows in the plug-in window: every window below the window's own,
    with the place of the placeholder's area, for a failure's message. */
juce::String describe (const std::vector<XWindowProbe::Descendant>& windows, juce::Rectangle<int> area)
{
    juce::String text ("placeholder area " + area.toString() + "; windows:");

    for (const auto& w : windows)
        text << " [depth " << w.depth << " " << w.bounds.toString() << (w.viewable ? "" : " unviewable")
             << (w.inputOnly ? " input only" : "") << "]";

    return text;
}

TEST_P (BridgedPluginWindow, TheBridgeOutlivesTwentyClosesAndTheEditorLiesInThePlaceholdersArea)
{
    [[maybe_unused]] const LeakCheckOff xLibrariesNotOurs;
    const auto& closeCase = GetParam();
    XWindowProbe probe;
    OtherXClient windowManager;
    ASSERT_TRUE (probe.isOpen());
    ASSERT_TRUE (windowManager.isOpen());

    QuadrixFilter filter (Edition::effect());
    auto& doc = filter.getFilterGraph();
    PluginWindow::installFactory (doc);

    const juce::String format (closeCase.format);
    auto description = describePlugin (filter.getFormatManager(), format,
                                       format == "VST" ? VARNIBOX_ARTEFACT_VbxTestGain_VST : VARNIBOX_ARTEFACT_VbxTestGain_VST3);
    ASSERT_FALSE (description.name.isEmpty());
    description.pluginFormatName = "Bridged" + format;
    auto node = doc.addPluginToCell (description, 0, 0);
    ASSERT_NE (node, nullptr);
    ASSERT_NE (dynamic_cast<BridgePluginInstance*> (node->getProcessor()), nullptr);

    // Another node of the same bridge program, halving what it gets.
    juce::PluginDescription otherDescription;
    BridgePluginInstance other (otherDescription, VARNIBOX_ARTEFACT_VbxTestGain_VST3, BridgeClientOptions::forPort (port));
    ASSERT_TRUE (other.isCreated());
    other.setBridgedParameter (0, 0.25f);    // x0.5 on the plug-in's 0..2 range
    ASSERT_TRUE (pumpUntil ([&] { return other.requestParameter (0) == 0.25f; }, 5000));
    other.prepareToPlay (sampleRateHz, blockSize);

    const auto bridges = BridgeLauncher::runningChildren();
    ASSERT_EQ (bridges.size(), 1u) << "both nodes in one bridge program";
    int blocks = 0;

    auto otherNodeHalves = [&]
    {
        const auto input = sine (blocks * blockSize);
        auto block = input;
        juce::MidiBuffer midi;
        other.processBlock (block, midi);
        ++blocks;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                if (block.getSample (ch, i) != 0.5f * input.getSample (ch, i))
                    return false;

        return true;
    };

    ASSERT_TRUE (otherNodeHalves());

    for (int cycle = 1; cycle <= 20; ++cycle)
    {
        auto* window = dynamic_cast<PluginWindow*> (doc.getOrCreatePluginWindow (node.get(), FilterGraph::normal));
        ASSERT_NE (window, nullptr);
        ASSERT_NE (window->getPeer(), nullptr);
        const auto windowId = (XWindowProbe::WindowId) (juce::pointer_sized_uint) window->getPeer()->getNativeHandle();

        // The editor is in: some window of the bridge's is viewable, and every window
        // inside the plug-in window lies in the placeholder's area (below any menu bar).
        auto* placeholder = window->getContentComponent();
        ASSERT_NE (placeholder, nullptr);
        std::vector<XWindowProbe::Descendant> windows;
        juce::Rectangle<int> area;

        const bool editorInItsArea = pumpUntil ([&]
        {
            area = window->getLocalArea (placeholder, placeholder->getLocalBounds());
            windows = probe.descendantsOf (windowId);
            bool bridgesWindowShows = false;

            for (const auto& w : windows)
            {
                if (! w.viewable || w.inputOnly)
                    continue;

                if (! area.contains (w.bounds))
                    return false;

                bridgesWindowShows = bridgesWindowShows || w.depth >= 2;
            }

            return bridgesWindowShows;
        }, 10000);

        EXPECT_TRUE (editorInItsArea) << "cycle " << cycle << ": " << describe (windows, area);

        if (format == "VST")
            EXPECT_GE (area.getY(), 20) << "below the menu bar";

        if (closeCase.windowGoesFirst)
        {
            window->removeFromDesktop();
            pumpMessages (20);
            window->closeButtonPressed();
        }
        else
        {
            windowManager.askToClose (*window);
        }

        EXPECT_TRUE (pumpUntil ([&] { return doc.getNumPluginWindows() == 0; }, 5000)) << "cycle " << cycle;

        // The bridge closes the editor: a window that held it and was left behind goes.
        EXPECT_TRUE (pumpUntil ([] { return BridgeEditorArea::getNumWindowsLeftBehind() == 0; }, 5000)) << "cycle " << cycle;
        const bool sameBridge = BridgeLauncher::isRunning (bridges[0]) && BridgeLauncher::runningChildren() == bridges;
        EXPECT_TRUE (sameBridge) << "cycle " << cycle;
        EXPECT_TRUE (otherNodeHalves()) << "cycle " << cycle;

        if (! sameBridge || HasFailure())
            break;
    }

    other.releaseResources();

    for (const auto& line : bridgeLogTexts())
        EXPECT_FALSE (line == "connection lost") << line;
}

INSTANTIATE_TEST_SUITE_P (Closes, BridgedPluginWindow,
                          ::testing::Values (CloseCase { "Vst2ClosedByTheWindowManager", "VST", false },
                                             CloseCase { "Vst2WindowDestroyedFirst", "VST", true },
                                             CloseCase { "Vst3WindowDestroyedFirst", "VST3", true }),
                          [] (const auto& info) { return std::string (info.param.name); });

} // namespace
} // namespace varnibox::test
