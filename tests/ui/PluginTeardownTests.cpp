// A VST3 plug-in taken out of the network while its window is open: its window and its node
// go on one turn of the message loop. The test plug-in's editor has the loop watch a
// descriptor that is always ready, so that turn has gathered a callback for it already; with
// the last VST3 plug-in gone, that callback must not run into freed memory, and the plug-in
// must still be destroyed once the loop turns again.

#include "engine/LaterTurnRelease.h"
#include "processor/QuadrixFilter.h"
#include "tests/support/LeakCheckOff.h"
#include "tests/support/PluginHosting.h"
#include "tests/support/TestArtefacts.h"
#include "tests/support/TestSupport.h"
#include "ui/PluginWindow.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnibox::test
{
namespace
{

TEST (PluginTeardown, AVst3NodeRemovedWithItsWindowOpenGoesOnALaterTurn)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";

    [[maybe_unused]] const LeakCheckOff xLibrariesNotOurs;
    QuadrixFilter filter (Edition::effect());
    auto& doc = filter.getFilterGraph();
    PluginWindow::installFactory (doc);

    const auto description = describePlugin (filter.getFormatManager(), juce::VST3PluginFormat::getFormatName(),
                                             VARNIBOX_ARTEFACT_VbxTestReadyFd_VST3);
    ASSERT_EQ (description.name, "VbxTestReadyFd");
    filter.prepareToPlay (48000.0, 256);

    for (int round = 1; round <= 3; ++round)
    {
        {
            auto node = doc.addPluginToCell (description, 0, 0);
            ASSERT_NE (node, nullptr) << "round " << round;
            auto* window = doc.getOrCreatePluginWindow (node.get(), FilterGraph::normal);
            ASSERT_NE (window, nullptr) << "round " << round;
            ASSERT_TRUE (pumpUntil ([&] { return node->getProcessor()->getActiveEditor() != nullptr
                                              && node->getProcessor()->getActiveEditor()->isShowing(); }, 5000));
            pumpMessages (200);
        }

        // As a click in the matrix does it: one message, on one turn.
        juce::MessageManager::callAsync ([&doc] { doc.clearCell (0, 0); });

        EXPECT_TRUE (pumpUntil ([&] { return doc.getNumPluginWindows() == 0 && LaterTurnRelease::getNumWaiting() == 0; }, 5000))
            << "round " << round << ": " << doc.getNumPluginWindows() << " windows, "
            << LaterTurnRelease::getNumWaiting() << " plug-ins waiting";
        pumpMessages (100);
    }

    filter.releaseResources();
}

} // namespace
} // namespace varnibox::test
