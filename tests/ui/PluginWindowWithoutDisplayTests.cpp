// A host without a display (a command-line renderer) loads sessions saved with plug-in
// windows open. Run by ctest with a display that does not answer; skipped where one does.

#include "tests/ui/MatrixTestRig.h"

#include "ui/PluginWindow.h"

namespace varnibox::test
{
namespace
{

// The restore opens no window and the network comes back whole. JUCE would make the windows
// all the same, and a real plug-in's editor inside one crashed such a host.
TEST (PluginWindowWithoutDisplay, ARestoreWithWindowsOpenOpensNone)
{
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
        GTEST_SKIP() << "needs a display that does not answer";

    MatrixRig rig;
    auto node = rig.doc().addPluginToCell (rig.fake->add ({ "Echo" }), 2, 3);
    ASSERT_NE (node, nullptr);

    for (int kind : { FilterGraph::normal, FilterGraph::generic, FilterGraph::programs, FilterGraph::audioIO })
    {
        node->properties.set (PluginWindow::openPropertyName (kind), 1);
        node->properties.set (PluginWindow::lastXPropertyName (kind), 40);
        node->properties.set (PluginWindow::lastYPropertyName (kind), 50);
    }

    const auto saved = rig.doc().createXml();
    rig.doc().restoreFromXml (*saved);

    EXPECT_EQ (rig.doc().getNumPluginWindows(), 0);
    EXPECT_EQ (rig.nameAt (2, 3), "Echo");
    if (auto* restored = rig.nodeAt (2, 3))
        EXPECT_EQ ((int) restored->properties[PluginWindow::openPropertyName (FilterGraph::generic)], 1)
            << "the windows open again where a display is";
}

} // namespace
} // namespace varnibox::test
