// A session as a person has it, through the editor's own components over the real
// processor: a folder of Debian VST2 plug-ins scanned by the worker program, a plug-in
// dragged from the library list into a cell, a host parameter mapped with the map lists and
// another learnt, a preset saved, the network changed, the preset loaded again, A/B swapped.
// Every step is checked on the processor itself, and the sound through the cell once.

#include "ui/VarniboxAudioProcessorEditor.h"
#include "processor/MappedAudioParameterFloat.h"
#include "processor/StateChunk.h"
#include "ui/library/CustomPluginListComponent.h"
#include "outofprocess/scan/CustomPluginScanner.h"
#include "tests/support/TestArtefacts.h"
#include "tests/ui/UiTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include <dlfcn.h>

namespace varnibox::test
{
namespace
{

constexpr double sampleRate = 44100.0;
constexpr int blockSize = 512;

/** The plug-ins the session scans: two small ones, so the scan stays short under the
    sanitizers. */
const char* const scannedFiles[] = { "ZamComp-vst.so", "ZamGate-vst.so" };

/** RMS of the last of `blocks` blocks of a 1 kHz sine at -20 dBFS through the processor. */
float rmsThrough (QuadrixFilter& filter, int blocks = 24)
{
    const int channels = juce::jmax (filter.getTotalNumInputChannels(), filter.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer (channels, blockSize);
    juce::MidiBuffer midi;
    double phase = 0.0;
    float rms = 0.0f;

    for (int b = 0; b < blocks; ++b)
    {
        buffer.clear();
        for (int i = 0; i < blockSize; ++i)
        {
            const auto v = (float) (0.1 * std::sin (phase));
            phase += juce::MathConstants<double>::twoPi * 1000.0 / sampleRate;
            for (int c = 0; c < filter.getTotalNumInputChannels(); ++c)
                buffer.setSample (c, i, v);
        }
        midi.clear();
        filter.processBlock (buffer, midi);
        rms = buffer.getRMSLevel (0, 0, blockSize);
    }

    return rms;
}

juce::AudioProcessorParameter* parameterNamed (juce::AudioProcessor& p, const juce::String& name)
{
    for (auto* param : p.getParameters())
        if (param->getName (100) == name)
            return param;
    return nullptr;
}

class EndToEndSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (auto* name : scannedFiles)
            if (! juce::File ("/usr/lib/vst").getChildFile (name).existsAsFile())
                GTEST_SKIP() << "/usr/lib/vst/" << name << " is not installed";

        // Some of these plug-ins leak; kept loaded, their allocations stay attributed to
        // their own files, which the leak checker's rules name.
        for (auto* name : scannedFiles)
            dlopen (("/usr/lib/vst/" + juce::String (name)).toRawUTF8(), RTLD_LAZY | RTLD_NODELETE);

        resetStores();
        ASSERT_TRUE (installCompanion (VARNIBOX_COMPANION_Probehand64, "Probehand64").existsAsFile());

        folder = testHome().getChildFile ("vst");
        ASSERT_TRUE (folder.createDirectory());
        for (auto* name : scannedFiles)
            ASSERT_TRUE (juce::File ("/usr/lib/vst").getChildFile (name).createSymbolicLink (folder.getChildFile (name), true));

        filter = std::make_unique<QuadrixFilter> (Edition::effect());
        filter->prepareToPlay (sampleRate, blockSize);
        editor.reset (dynamic_cast<VarniboxAudioProcessorEditor*> (filter->createEditor()));
        ASSERT_NE (editor, nullptr);
        editor->addToDesktop (0);
        editor->setVisible (true);
        pumpMessages (50);
    }

    void TearDown() override
    {
        dismissAlerts();
        editor.reset();
        if (filter != nullptr)
            filter->releaseResources();
        filter.reset();
        ProcessStores::resetForTests();
    }

    FilterGraph& doc()                  { return filter->getFilterGraph(); }
    juce::String hostName (int slot)    { return filter->getHostParameter (slot)->getName (128); }
    float hostValue (int slot)          { return static_cast<juce::AudioProcessorParameter*> (filter->getHostParameter (slot))->getValue(); }

    AudioProcessorGraph::Node::Ptr nodeInCell (int row, int column)
    {
        return filter->getNodeForId (doc().getCellNodeId (row, column));
    }

    juce::String nameInCell (int row, int column)
    {
        auto n = nodeInCell (row, column);
        return n != nullptr ? n->getProcessor()->getName() : juce::String();
    }

    /** 1-based position of the cell's node in the processor's node list (what mappings name). */
    int positionOf (int row, int column)
    {
        return filter->getNodes().indexOf (nodeInCell (row, column).get()) + 1;
    }

    juce::File folder;
    std::unique_ptr<QuadrixFilter> filter;
    std::unique_ptr<VarniboxAudioProcessorEditor> editor;
};

TEST_F (EndToEndSession, ScanDropMapLearnSaveReloadAndSwap)
{
    const int row = 0, column = 0;
    auto& matrix = editor->getMatrixView();
    auto& cell = matrix.getCell (row, column);
    const float dryRms = rmsThrough (*filter);
    ASSERT_GT (dryRms, 0.05f) << "the empty network passes the sine";

    //==========================================================================
    // 1. The library tab scans the folder through the worker program.
    auto* library = editor->getPluginList();
    ASSERT_NE (library, nullptr);
    library->setAskUser ([] (const CustomPluginListComponent::Question&, std::function<void (int)> answer) { answer (1); });

    struct Log { std::mutex lock; juce::StringArray lines; };
    auto log = std::make_shared<Log>();
    library->setScannerFactory ([log]
    {
        auto o = CustomPluginScanner::Options::defaults();
        o.log = [log] (const juce::String& line) { const std::lock_guard<std::mutex> l (log->lock); log->lines.add (line); };
        auto scanner = std::make_unique<CustomPluginScanner> (std::move (o));
        scanner->setScanInProcess (false);
        return scanner;
    });

    juce::AudioPluginFormat* vst = nullptr;
    for (auto* format : filter->getFormatManager().getFormats())
        if (format->getName() == "VST")
            vst = format;
    ASSERT_NE (vst, nullptr);

    library->scanFolders (*vst, juce::FileSearchPath (folder.getFullPathName()));
    ASSERT_TRUE (pumpUntil ([&] { return ! library->isScanning(); }, 110000)) << "the scan did not end";
    pumpMessages (100);

    juce::StringArray shown;
    for (const auto& d : library->getShownTypes())
        shown.add (d.name);
    shown.sort (true);
    EXPECT_EQ (shown.joinIntoString (","), "ZamComp-vst,ZamGate-vst");
    EXPECT_EQ (filter->getKnownPluginList().getNumTypes(), 2);
    EXPECT_TRUE (filter->getKnownPluginList().getBlacklistedFiles().isEmpty());
    {
        const std::lock_guard<std::mutex> l (log->lock);
        EXPECT_TRUE (log->lines.joinIntoString ("\n").contains ("starting new varniprocess")) << log->lines.joinIntoString ("\n");
    }

    //==========================================================================
    // 2. ZamComp dragged from the list onto the first input cell.
    const auto types = library->getShownTypes();
    const auto* zamComp = std::find_if (types.begin(), types.end(), [] (const auto& d) { return d.name == "ZamComp-vst"; });
    ASSERT_NE (zamComp, types.end());
    const juce::String compName ("ZamComp");     // its own name; the list shows the file's
    const auto payload = CustomPluginListComponent::dragDescriptionFor (*zamComp);
    const juce::DragAndDropTarget::SourceDetails drop { payload, library, {} };
    ASSERT_TRUE (cell.isInterestedInDragSource (drop));
    cell.itemDropped (drop);

    ASSERT_TRUE (pumpUntil ([&] { return nameInCell (row, column) == compName && cell.getDisplayedName() == compName; }, 30000))
        << nameInCell (row, column) << " / " << cell.getDisplayedName();
    auto comp = nodeInCell (row, column);
    auto* plugin = comp->getProcessor();
    const int position = positionOf (row, column);
    ASSERT_GT (position, 0);

    auto* makeup = parameterNamed (*plugin, "Makeup");
    auto* threshold = parameterNamed (*plugin, "Threshold");
    ASSERT_NE (makeup, nullptr);
    ASSERT_NE (threshold, nullptr);
    const int makeupNumber = plugin->getParameters().indexOf (makeup) + 1;
    const int thresholdNumber = plugin->getParameters().indexOf (threshold) + 1;

    // The node list offers it; at its defaults the sine passes as before.
    bool listed = false;
    for (int i = 0; i < editor->getNodeBox().getNumItems(); ++i)
        listed = listed || (editor->getNodeBox().getItemId (i) == position + 1
                            && editor->getNodeBox().getItemText (i) == juce::String (position) + ": " + compName);
    EXPECT_TRUE (listed);
    makeup->setValueNotifyingHost (0.0f);
    EXPECT_NEAR (rmsThrough (*filter), dryRms, dryRms * 0.05f);

    //==========================================================================
    // 3. Host parameter 1 mapped to Makeup through the three lists; it drives the sound.
    choose (editor->getSlotBox(), 1);
    choose (editor->getNodeBox(), position + 1);
    choose (editor->getParameterBox(), makeupNumber + 1);
    EXPECT_EQ (filter->getParameterMapping (0).node, position);
    EXPECT_EQ (filter->getParameterMapping (0).param, makeupNumber);
    const auto suffix = " (" + juce::String (position) + ": " + compName + ")";
    EXPECT_EQ (hostName (0), "Makeup" + suffix);

    filter->getHostParameter (0)->setValueNotifyingHost (0.2f);    // +6 dB of 0..30 dB
    EXPECT_NEAR (makeup->getValue(), 0.2f, 1.0e-4f);
    const float louder = rmsThrough (*filter);
    EXPECT_NEAR (louder / dryRms, std::pow (10.0f, 6.0f / 20.0f), 0.1f);

    makeup->setValueNotifyingHost (0.1f);
    EXPECT_NEAR (hostValue (0), 0.1f, 1.0e-4f);

    // 4. Learn: the plug-in's own Threshold change takes the next free host parameter.
    press (editor->getLearnButton());
    ASSERT_TRUE (filter->isLearnMode());
    threshold->beginChangeGesture();
    threshold->setValueNotifyingHost (0.5f);
    threshold->endChangeGesture();
    ASSERT_TRUE (pumpUntil ([&] { return filter->getParameterMapping (1).node == position; }, 5000));
    EXPECT_EQ (filter->getParameterMapping (1).param, thresholdNumber);
    EXPECT_EQ (hostName (1), "Threshold" + suffix);
    press (editor->getLearnButton());
    EXPECT_FALSE (filter->isLearnMode());
    filter->getHostParameter (1)->setValueNotifyingHost (0.75f);
    EXPECT_NEAR (threshold->getValue(), 0.75f, 1.0e-3f);

    //==========================================================================
    // 5. Saved as a preset from the presets tab, which then lists it.
    editor->getTabs().setCurrentTabIndex (1);
    auto& presets = editor->getPresetsView();
    makeup->setValueNotifyingHost (0.2f);
    ASSERT_TRUE (presets.saveNewPreset ("Session").wasOk());
    pumpMessages (50);
    int presetRow = -1;
    for (int r = 0; r < presets.getNumRows(); ++r)
        if (presets.getRow (r).text == "Session")
            presetRow = r;
    ASSERT_GE (presetRow, 0);

    // 6. The network changes: the cell is cleared with its "X" button. The host parameters
    //    that drove the plug-in are freed with it.
    makeup->setValueNotifyingHost (0.0f);
    press (cell.getClearButton());
    ASSERT_TRUE (pumpUntil ([&] { return nameInCell (row, column) != compName && cell.getDisplayedName() == "---"; }, 10000));
    comp = nullptr;
    plugin = nullptr;
    ASSERT_TRUE (pumpUntil ([&] { return filter->getParameterMapping (0).node == 0 && filter->getParameterMapping (1).node == 0; }, 5000));
    EXPECT_EQ (hostName (0), "param1");
    EXPECT_EQ (hostName (1), "param2");
    EXPECT_NEAR (rmsThrough (*filter), dryRms, dryRms * 0.05f);

    // 7. A click on the preset's row brings ZamComp back with the saved Makeup; a preset
    //    leaves the mappings as they are, so host parameter 1 is mapped again with the lists.
    presets.getListBox().getModel()->listBoxItemClicked (presetRow, makeClick (presets.getListBox(), false));
    ASSERT_TRUE (pumpUntil ([&] { return nameInCell (row, column) == compName && cell.getDisplayedName() == compName; }, 30000));
    comp = nodeInCell (row, column);
    makeup = parameterNamed (*comp->getProcessor(), "Makeup");
    ASSERT_NE (makeup, nullptr);
    EXPECT_NEAR (makeup->getValue(), 0.2f, 1.0e-4f);
    EXPECT_NEAR (rmsThrough (*filter) / dryRms, std::pow (10.0f, 6.0f / 20.0f), 0.1f);
    EXPECT_EQ (filter->getParameterMapping (0).node, 0);

    choose (editor->getSlotBox(), 1);
    choose (editor->getNodeBox(), positionOf (row, column) + 1);
    choose (editor->getParameterBox(), makeupNumber + 1);
    EXPECT_EQ (filter->getParameterMapping (0).node, positionOf (row, column));
    EXPECT_EQ (hostName (0), "Makeup (" + juce::String (positionOf (row, column)) + ": " + compName + ")");
    filter->getHostParameter (0)->setValueNotifyingHost (0.1f);
    EXPECT_NEAR (makeup->getValue(), 0.1f, 1.0e-4f);
    filter->getHostParameter (0)->setValueNotifyingHost (0.2f);

    //==========================================================================
    // 8. A/B: side B is the state the processor started with, without the plug-in; back on A
    //    the cell, its settings and the mapping return.
    const auto mappingsOnA = std::make_pair (filter->getParameterMapping (0), filter->getParameterMapping (1));
    const auto namesOnA = juce::StringArray (hostName (0), hostName (1));

    press (editor->getAButton());
    EXPECT_EQ (filter->getStateChunk().getCurrentState(), 1);
    EXPECT_TRUE (editor->getBButton().getToggleState());
    ASSERT_TRUE (pumpUntil ([&] { return cell.getDisplayedName() == "---"; }, 10000));
    EXPECT_NE (nameInCell (row, column), compName);
    EXPECT_EQ (filter->getParameterMapping (0).node, 0);
    EXPECT_EQ (hostName (0), "param1");
    EXPECT_NEAR (rmsThrough (*filter), dryRms, dryRms * 0.05f);

    press (editor->getBButton());
    EXPECT_EQ (filter->getStateChunk().getCurrentState(), 0);
    EXPECT_TRUE (editor->getAButton().getToggleState());
    ASSERT_TRUE (pumpUntil ([&] { return nameInCell (row, column) == compName && cell.getDisplayedName() == compName; }, 30000));
    comp = nodeInCell (row, column);
    EXPECT_NEAR (parameterNamed (*comp->getProcessor(), "Makeup")->getValue(), 0.2f, 1.0e-4f);
    EXPECT_EQ (filter->getParameterMapping (0).node, mappingsOnA.first.node);
    EXPECT_EQ (filter->getParameterMapping (0).param, mappingsOnA.first.param);
    EXPECT_EQ (filter->getParameterMapping (1).node, mappingsOnA.second.node);
    EXPECT_EQ (juce::StringArray (hostName (0), hostName (1)), namesOnA);
    EXPECT_NEAR (rmsThrough (*filter) / dryRms, std::pow (10.0f, 6.0f / 20.0f), 0.1f);

    // The map lists show slot 1's mapping after the change messages.
    choose (editor->getSlotBox(), 1);
    EXPECT_EQ (editor->getNodeBox().getSelectedId(), positionOf (row, column) + 1);
    EXPECT_EQ (editor->getParameterBox().getText(), "Makeup");
}

} // namespace
} // namespace varnibox::test
