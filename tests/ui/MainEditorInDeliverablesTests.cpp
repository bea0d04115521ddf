// Every built plug-in deliverable shows the main editor (1100 x 720), not a generic one,
// when a host opens and closes its user interface again and again.

#include "tests/support/PluginHosting.h"
#include "tests/support/TestArtefacts.h"
#include "tests/support/TestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

namespace varnibox::test
{
namespace
{

// Deliverable pairs a format name, which is handed to loadPlugin and printed in failure messages,
// with the path of one built artefact, so each instantiated case loads one plug-in file.
struct Deliverable { const char* format; const char* path; };

class MainEditorInDeliverable : public ::testing::TestWithParam<Deliverable> {};

TEST_P (MainEditorInDeliverable, OpensAtItsSizeAndClosesRepeatedly)
{
    const auto& d = GetParam();
    // Loaded at 48 kHz with 256-sample blocks; without an instance that offers an editor, the
    // rounds below have nothing to open.
    auto plugin = loadPlugin (d.format, d.path, 48000.0, 256);
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->hasEditor());

    for (int i = 0; i < 3; ++i)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->addToDesktop (0);
        editor->setVisible (true);
        // The size may settle only after the editor is on the desktop, so this waits up to 3 s;
        // the checks then name the format and round that missed 1100 x 720.
        pumpUntil ([&] { return editor->getWidth() == 1100 && editor->getHeight() == 720; }, 3000);
        EXPECT_EQ (editor->getWidth(), 1100) << d.format << " " << i;
        EXPECT_EQ (editor->getHeight(), 720) << d.format << " " << i;
        // Each editor is destroyed, and its leftover messages pumped, before the next round asks
        // the plug-in for a new one.
        editor.reset();
        pumpMessages (50);
    }

    // The plug-in goes only after its last editor has gone.
    plugin.reset();
    pumpMessages (50);
}

INSTANTIATE_TEST_SUITE_P (Builds, MainEditorInDeliverable, ::testing::Values (
    Deliverable { "VST3", VARNIBOX_ARTEFACT_Varnibox_VST3 },
    Deliverable { "VST",  VARNIBOX_ARTEFACT_Varnibox_VST },
    Deliverable { "VST3", VARNIBOX_ARTEFACT_VarniboxSynth_VST3 }));

} // namespace
} // namespace varnibox::test
