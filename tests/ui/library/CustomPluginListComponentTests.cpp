/*
 * Tests the plug-in list component through a test rig that owns a KnownPluginList, a settings
 * store, scripted question answers and the component itself. Most tests fill rig.list, build the
 * component with rig.make() and call rig.settle() after each change, then read the table or
 * rig.shownNames(). Other tests call the component's static helpers directly: cell labels, drag
 * start rules and the drag payload. One desktop test drives the real X pointer through xdotool and
 * only runs when VARNIBOX_OWN_DISPLAY is set.
 */
#include "tests/ui/library/PluginListTestRig.h"

#include <cstdlib>

namespace
{

using varnibox::CustomPluginListComponent;
using varnibox::test::makeDescription;
using varnibox::test::PluginListRig;
using varnibox::test::pumpUntil;

// Feeds search text to the component as if the user had typed it, by passing a throwaway editor
// that holds the text.
void typeSearch (CustomPluginListComponent& c, const juce::String& text)
{
    juce::TextEditor editor;
    editor.setText (text, false);
    // The cast reaches textEditorTextChanged through the Listener base class, so the call compiles
    // even if the component's own override is not public.
    static_cast<juce::TextEditor::Listener&> (c).textEditorTextChanged (editor);
}

// Four plug-ins from four manufacturers and three formats; Bass is the only instrument and the
// only bridged one, which gives each sort column a distinct order.
void addMixedPlugins (juce::KnownPluginList& list)
{
    list.addType (makeDescription ("Compressor", "Acme", "VST3", "Dynamics"));
    list.addType (makeDescription ("Delay", "LSP COMPANY", "VST", "Time"));
    list.addType (makeDescription ("Bass", "Zed", "BridgedVST", "Synth", true));
    list.addType (makeDescription ("Reverb", "Bright", "VST3", "Space"));
}

// With no plug-ins the table stays hidden and a hint is painted in its place; the first plug-in
// added to the real list brings the table back.
TEST (PluginListComponent, EmptyListHidesTheTableUntilAPluginArrives)
{
    PluginListRig rig;
    auto& c = rig.make();
    EXPECT_FALSE (c.getTable().isVisible());

    // The whole component is painted into a 400x600 image, and the hint is looked for in the
    // 40-pixel band of rows 280 to 319, around the vertical middle.
    juce::Image image (juce::Image::ARGB, 400, 600, true, juce::SoftwareImageType());
    {
        juce::Graphics g (image);
        c.paintEntireComponent (g, false);
    }
    int hintPixels = 0;
    for (int y = 280; y < 320; ++y)
        for (int x = 0; x < 400; ++x)
            hintPixels += image.getPixelAt (x, y).getBlue() > 0xb0 ? 1 : 0;
    // More than 20 pixels with a blue channel above 0xb0 in that band count as the hint being
    // drawn.
    EXPECT_GT (hintPixels, 20) << "the light-blue hint is drawn";

    rig.list.addType (makeDescription ("Gain", "Acme", "VST3"));
    // settle lets the component react to the list change before the table is read.
    rig.settle();
    EXPECT_TRUE (c.getTable().isVisible());
    EXPECT_EQ (c.getTable().getNumRows(), 1);
}

// Only the table is painted here, so the pixel positions are in table coordinates.
TEST (PluginListComponent, SelectedCellsAreOrangeOthersGrey)
{
    PluginListRig rig;
    rig.list.addType (makeDescription ("A", "Acme", "VST3"));
    rig.list.addType (makeDescription ("B", "Acme", "VST3"));
    auto& c = rig.make();
    rig.settle();
    c.getTable().selectRow (1);

    // The image matches the table's size, so pixel (x, y) is the table's own point (x, y).
    juce::Image image (juce::Image::ARGB, c.getTable().getWidth(), c.getTable().getHeight(), true, juce::SoftwareImageType());
    {
        juce::Graphics g (image);
        c.getTable().paintEntireComponent (g, false);
    }
    // Row y = header 15 + row x 13; the Name column's right end holds no text.
    EXPECT_EQ (image.getPixelAt (95, 15 + 0 * 13 + 6), juce::Colour (0xff555555));
    // Row 1 is selected and must be orange (0xffffa500); row 0 above it is unselected and grey
    // (0xff555555).
    EXPECT_EQ (image.getPixelAt (95, 15 + 1 * 13 + 6), juce::Colour (0xffffa500));

    // Row 0's text is looked for at y = 15 + 6 = 21, across x 4 to 39, as pixels brighter than
    // 0.6.
    int textPixels = 0;
    for (int x = 4; x < 40; ++x)
        textPixels += image.getPixelAt (x, 15 + 6).getBrightness() > 0.6f ? 1 : 0;
    EXPECT_GT (textPixels, 0) << "light text on the grey cell";
}

// Each case runs in a new rig, so the sort saved by one case cannot leak into the next.
TEST (PluginListComponent, SortsByEachColumnAndKeepsTheOrderInTheSettings)
{
    struct Case { int column; bool forwards; const char* order; };
    // The manufacturer orders follow Acme, Bright, LSP COMPANY, Zed: ascending gives Compressor,
    // Reverb, Delay, Bass, and descending reverses it.
    const Case cases[] = {
        { CustomPluginListComponent::nameColumn, true, "Bass Compressor Delay Reverb" },
        { CustomPluginListComponent::nameColumn, false, "Reverb Delay Compressor Bass" },
        { CustomPluginListComponent::manufacturerColumn, true, "Compressor Reverb Delay Bass" },
        { CustomPluginListComponent::manufacturerColumn, false, "Bass Delay Reverb Compressor" },
        { CustomPluginListComponent::typeColumn, true, "Bass Delay Compressor Reverb" },
    };

    for (const auto& c : cases)
    {
        PluginListRig rig;
        addMixedPlugins (rig.list);
        {
            auto& component = rig.make();
            rig.settle();
            // A fresh settings store has no sort keys, so the header starts with column id 0.
            EXPECT_EQ (component.getTable().getHeader().getSortColumnId(), 0) << "no keys: nothing sorted";

            // Setting the sort through the header follows the path a click on a column title
            // takes.
            component.getTable().getHeader().setSortColumnId (c.column, c.forwards);
            rig.settle();
            EXPECT_EQ (rig.shownNames().joinIntoString (" "), c.order) << c.column << " " << c.forwards;
            // The real list itself is reordered, which the processor then stores.
            EXPECT_EQ (rig.list.getTypes()[0].name, rig.shownNames()[0]);
            // The component is destroyed before the settings are read; the checks that follow
            // expect the column and direction to be in the settings by then.
            rig.component.reset();
        }

        // The stored keys are sortColumn (the column id) and sortForwards (the direction).
        EXPECT_EQ (rig.settings->getIntValue ("sortColumn"), c.column);
        EXPECT_EQ (rig.settings->getBoolValue ("sortForwards"), c.forwards);

        // A second component built from the same settings must restore both the column and the
        // direction.
        auto& again = rig.make();
        rig.settle();
        EXPECT_EQ (again.getTable().getHeader().getSortColumnId(), c.column);
        EXPECT_EQ (again.getTable().getHeader().isSortedForwards(), c.forwards);
    }
}

// cellLabel maps a format name and an instrument flag to the text of a cell; the third argument
// picks the 64-bit or 32-bit host.
TEST (PluginListComponent, CellLabelsOfFormatsAndInstruments)
{
    struct Case { const char* text; bool instrument; const char* at64; const char* at32; };
    // Only bridged formats get a bit suffix, and it names the other side: BridgedVST on a 64-bit
    // host reads VSTi(32), on a 32-bit host VSTi(64). An i is added for instruments, except for
    // VST3, which stays VST3.
    const Case cases[] = {
        { "AudioUnit", true, "AUi", "AUi" },
        { "BridgedAU", true, "AUi(32)", "AUi(64)" },
        { "BridgedVST", true, "VSTi(32)", "VSTi(64)" },
        { "BridgedVST3", true, "VST3i(32)", "VST3i(64)" },
        { "VST", true, "VSTi", "VSTi" },
        { "AudioUnit", false, "AU", "AU" },
        { "BridgedAU", false, "AU(32)", "AU(64)" },
        { "BridgedVST", false, "VST(32)", "VST(64)" },
        { "BridgedVST3", false, "VST3(32)", "VST3(64)" },
        { "VST", false, "VST", "VST" },
        { "VST3", true, "VST3", "VST3" },
        { "Bridged VST", false, "Bridged VST", "Bridged VST" },     // only whole texts change
    };

    for (const auto& c : cases)
    {
        // Each text is checked once with true and once with false as the third argument, against
        // at64 and at32.
        EXPECT_EQ (CustomPluginListComponent::cellLabel (c.text, c.instrument, true), c.at64) << c.text;
        EXPECT_EQ (CustomPluginListComponent::cellLabel (c.text, c.instrument, false), c.at32) << c.text;
    }
}

// Matching ignores case and checks both name and manufacturer; the cases run one after another on
// the same component.
TEST (PluginListComponent, SearchMatchesNameOrManufacturerAndFollowsTheRealList)
{
    struct Case { const char* text; const char* shown; };
    const Case cases[] = {
        { "comp", "Compressor Delay" },        // name "Compressor", manufacturer "LSP COMPANY"
        { "COMP", "Compressor Delay" },
        { "bright", "Reverb" },
        { "none", "" },
        { "", "Compressor Delay Bass Reverb" },
    };

    PluginListRig rig;
    addMixedPlugins (rig.list);
    auto& c = rig.make();
    rig.settle();
    // Captured before any search and with no sort column, so it is the order the table shows the
    // real list in.
    const auto unsortedOrder = rig.shownNames();

    for (const auto& k : cases)
    {
        // Each new search text replaces the previous one.
        typeSearch (c, k.text);
        rig.settle();
        // removeEmptyStrings makes the expected lists for "none" and for the empty text come out
        // right whatever fromTokens returns for them.
        auto expected = juce::StringArray::fromTokens (k.shown, " ", "");
        expected.removeEmptyStrings();
        // Without a sorted column the search keeps the real list's order.
        juce::StringArray inListOrder;
        for (auto& n : unsortedOrder)
            if (expected.contains (n))
                inListOrder.add (n);
        EXPECT_EQ (rig.shownNames(), inListOrder) << k.text;
    }

    // While searching, the table shows the real list's matches as the list changes.
    typeSearch (c, "comp");
    // Both new plug-ins are added while "comp" is the search: Compander matches it by name,
    // Flanger by Other matches neither its name nor its manufacturer.
    rig.list.addType (makeDescription ("Compander", "Other", "VST3"));
    rig.list.addType (makeDescription ("Flanger", "Other", "VST3"));
    rig.settle();
    EXPECT_TRUE (rig.shownNames().contains ("Compander"));
    EXPECT_FALSE (rig.shownNames().contains ("Flanger"));

    // Clearing the real list empties the search result and hides the table, even though the search
    // text is still set.
    rig.list.clear();
    rig.settle();
    EXPECT_TRUE (rig.shownNames().isEmpty());
    EXPECT_FALSE (c.getTable().isVisible());

    // The search is still "comp", so a new Compressor shows up in the filtered view at once.
    rig.list.addType (makeDescription ("Compressor", "Acme", "VST3"));
    rig.settle();
    EXPECT_EQ (rig.shownNames(), juce::StringArray ("Compressor"));
}

// Row indices in the filtered view differ from indices in the real list; the removal must hit the
// right entry of the real list.
TEST (PluginListComponent, RemovingSelectedRowsWhileSearchingRemovesFromTheRealList)
{
    PluginListRig rig;
    addMixedPlugins (rig.list);
    auto& c = rig.make();
    rig.settle();

    typeSearch (c, "comp");
    rig.settle();
    ASSERT_EQ (rig.shownNames().size(), 2);
    // Row 0 of the filtered view is kept by name so the test can check that exactly that plug-in
    // left.
    const auto removed = rig.shownNames()[0];
    c.getTable().selectRow (0);
    // Menu result 2 is "Remove selected plug-in from list".
    c.optionsMenuResult (2);
    rig.settle();

    // Four plug-ins minus the one removed leaves three.
    EXPECT_EQ (rig.list.getNumTypes(), 3);
    for (auto& d : rig.list.getTypes())
        EXPECT_NE (d.name, removed);
    EXPECT_EQ (rig.shownNames().size(), 1);
    // After the removal no row is selected.
    EXPECT_EQ (c.getTable().getNumSelectedRows(), 0);
}

// The menu enables items by the current state: items that need a selection or an existing file are
// disabled when those are missing.
TEST (PluginListComponent, OptionsMenuOffersWhatIsPossibleNow)
{
    PluginListRig rig;
    // A real built VST file makes "Here" point to an existing file; "Gone" gets no file path, and
    // the test expects its file not to exist.
    const auto existing = varnibox::test::buildArtefact (VARNIBOX_ARTEFACT_VbxTestGain_VST);
    rig.list.addType (makeDescription ("Here", "Acme", "VST", "Effect", false, existing.getFullPathName()));
    rig.list.addType (makeDescription ("Gone", "Acme", "VST"));
    auto& c = rig.make();
    rig.settle();

    // Maps each item id to its text and enabled flag and leaves out separators, so whole menus can
    // be compared as maps.
    auto itemsOf = [] (const juce::PopupMenu& menu)
    {
        std::map<int, std::pair<juce::String, bool>> items;
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (! it.getItem().isSeparator)
                items[it.getItem().itemID] = { it.getItem().text, it.getItem().isEnabled };
        return items;
    };

    // With nothing selected, remove and show folder are disabled and the rest are enabled.
    auto items = itemsOf (c.createOptionsMenu());
    const std::map<int, std::pair<juce::String, bool>> nothingSelected {
        { 1, { "Clear list", true } },
        { 2, { "Remove selected plug-in from list", false } },
        { 3, { "Show folder containing selected plug-in", false } },
        { 4, { "Remove any plug-ins whose files no longer exist", true } },
        { 10, { "Scan for new or updated VST plug-ins", true } },
        { 11, { "Scan for new or updated VST3 plug-ins", true } },
        { 13, { "Scan for new or updated VST plug-ins", true } },    // 12 cannot scan
    };
    EXPECT_EQ (items, nothingSelected);

    // The rows are looked up by name because the shown order is not fixed by the test.
    const int hereRow = rig.shownNames().indexOf ("Here");
    const int goneRow = rig.shownNames().indexOf ("Gone");
    c.getTable().selectRow (hereRow);
    items = itemsOf (c.createOptionsMenu());
    EXPECT_TRUE (items[2].second);
    EXPECT_TRUE (items[3].second);

    c.getTable().selectRow (goneRow);
    EXPECT_TRUE (itemsOf (c.createOptionsMenu())[2].second);
    // Removing is still allowed for a plug-in whose file is gone, but showing its folder is not.
    EXPECT_FALSE (itemsOf (c.createOptionsMenu())[3].second) << "its file does not exist";

    // 3: the folder of the selected plug-in is opened, nothing happens for a missing file.
    juce::Array<juce::File> opened;
    // The folder opener is replaced so the test records the folders instead of opening them.
    c.setFolderOpener ([&] (const juce::File& f) { opened.add (f); return true; });
    // Gone is still selected here, so nothing may be opened.
    c.optionsMenuResult (3);
    EXPECT_TRUE (opened.isEmpty());
    c.getTable().selectRow (hereRow);
    c.optionsMenuResult (3);
    // The folder opened is the parent directory of the plug-in's file.
    EXPECT_EQ (opened, juce::Array<juce::File> { existing.getParentDirectory() });

    // 4: only the plug-in whose file is gone leaves.
    c.optionsMenuResult (4);
    rig.settle();
    ASSERT_EQ (rig.list.getNumTypes(), 1);
    EXPECT_EQ (rig.list.getTypes()[0].name, "Here");

    // 1: asks first; "Cancel" keeps the list, "OK" empties it and hides the table.
    rig.list.addToBlacklist ("/some/failed.so");
    // Answers are used in order: the first question gets 0 (Cancel), the second gets 1 (OK).
    rig.answers = { 0, 1 };
    c.optionsMenuResult (1);
    rig.settle();
    // After Cancel the single remaining plug-in is still there.
    EXPECT_EQ (rig.list.getNumTypes(), 1);
    c.optionsMenuResult (1);
    rig.settle();
    EXPECT_EQ (rig.list.getNumTypes(), 0);
    // Emptying the list hides the table, as in the empty-list test.
    EXPECT_FALSE (c.getTable().isVisible());
    EXPECT_EQ (rig.list.getBlacklistedFiles(), juce::StringArray ("/some/failed.so"));
    ASSERT_EQ (rig.questions.size(), 2u);
    EXPECT_EQ (rig.questions[0].title, "Warning!");
    EXPECT_EQ (rig.questions[0].message, "Do you really want to erase your whole plugin list?");
    EXPECT_EQ (rig.questions[0].yesButton, "OK");
    EXPECT_EQ (rig.questions[0].noButton, "Cancel");

    // 0 and out-of-range ids do nothing.
    c.optionsMenuResult (0);
    c.optionsMenuResult (99);
    // Neither id may start a scan or throw.
    EXPECT_FALSE (c.isScanning());
}

// The folder name is built from quotes, command substitutions and a semicolon, so it only arrives
// intact if it is passed as one argument and never read by a shell.
TEST (PluginListComponent, FolderIsOpenedWithoutAShell)
{
    // A stand-in xdg-open first on PATH records the arguments it gets.
    const auto home = varnibox::test::testHome();
    const auto bin = home.getChildFile ("bin");
    ASSERT_TRUE (bin.createDirectory());
    const auto record = home.getChildFile ("opened.txt");
    const auto fake = bin.getChildFile ("xdg-open");
    // The script writes its argument count and first argument as "count|first" into the record
    // file.
    ASSERT_TRUE (fake.replaceWithText ("#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + record.getFullPathName() + "\"\n", false, false, "\n"));
    ASSERT_TRUE (fake.setExecutePermission (true));
    // bin is put in front of PATH so the name xdg-open finds the script; "/usr/bin:/bin" is used
    // when PATH is unset.
    setenv ("PATH", (bin.getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin")).toRawUTF8(), 1);

    const auto folder = home.getChildFile ("we\"ird $(touch pwned) `touch pwned2`; folder");
    ASSERT_TRUE (folder.createDirectory());
    const auto plugin = folder.getChildFile ("x.so");
    ASSERT_TRUE (plugin.replaceWithText ("not really"));

    PluginListRig rig;
    rig.list.addType (makeDescription ("X", "Acme", "VST", "Effect", false, plugin.getFullPathName()));
    auto& c = rig.make();
    rig.settle();
    c.getTable().selectRow (0);
    // revealSelectedFolder opens the parent folder of row 0's file.
    c.revealSelectedFolder();

    // The opener may start a child process that returns later, so the test waits up to 10 seconds
    // for the record to be written.
    ASSERT_TRUE (pumpUntil ([&] { return record.existsAsFile() && record.getSize() > 0; }, 10000));
    // Exactly one argument, equal to the unchanged folder path, must have reached the script.
    EXPECT_EQ (record.loadFileAsString(), "1|" + folder.getFullPathName());
    // No pwned files may exist in the working directory or in home: the touch commands in the name
    // must not have run.
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("pwned").exists());
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("pwned2").exists());
    EXPECT_FALSE (home.getChildFile ("pwned").exists());
}

// shouldStartDrag decides from the table and scroll bar bounds, the press point, the distance
// moved, the clicked row, the row count (5), whether a drag container exists and whether a drag is
// already running.
TEST (PluginListComponent, DragStartsOnlyFromARealMoveOnARow)
{
    const juce::Rectangle<int> table (0, 0, 300, 200), scrollBar (290, 15, 10, 185);
    struct Case { juce::Point<int> down; float moved; int row; bool container, dragging; bool starts; };
    // The distance is rounded first: 9.6 becomes 10 and starts a drag, 9.4 becomes 9 and does not.
    // Row 5 is past the last of 5 rows (0 to 4).
    const Case cases[] = {
        { { 50, 50 }, 9.6f, 2, true, false, true },
        { { 50, 50 }, 9.4f, 2, true, false, false },    // rounds to 9
        { { 295, 50 }, 20.0f, 2, true, false, false },  // on the scroll bar
        { { 350, 50 }, 20.0f, 2, true, false, false },  // outside the table
        { { 50, 50 }, 20.0f, 5, true, false, false },   // past the last row
        { { 50, 50 }, 20.0f, -1, true, false, false },  // no row clicked
        { { 50, 50 }, 20.0f, 2, false, false, false },  // no container
        { { 50, 50 }, 20.0f, 2, true, true, false },    // another drag is active
    };

    for (const auto& c : cases)
        EXPECT_EQ (CustomPluginListComponent::shouldStartDrag (table, scrollBar, c.down, c.moved, c.row, 5,
                                                                c.container, c.dragging), c.starts)
            << c.down.toString() << " " << c.moved << " " << c.row;
}

// The payload is the plug-in's XML in binary form, which JUCE can read back.
TEST (PluginListComponent, DragCarriesThePluginElementInBinaryXml)
{
    // The name holds non-ASCII UTF-8 bytes, so the round trip also checks the text encoding.
    auto d = makeDescription ("Gain \xc3\xbc", "Acme", "VST3", "Fx", false, "/plugins/Gain.vst3");
    const auto payload = CustomPluginListComponent::dragDescriptionFor (d);
    const auto* block = payload.getBinaryData();
    ASSERT_NE (block, nullptr);

    const auto* bytes = static_cast<const juce::uint8*> (block->getData());
    ASSERT_GT (block->getSize(), 9u);
    // Layout checked: a 4-byte tag, a 4-byte little-endian length, that many bytes of XML text,
    // then one zero byte.
    EXPECT_EQ (juce::String::fromUTF8 ((const char*) bytes, 4), "VC2!");
    const auto length = (size_t) juce::ByteOrder::littleEndianInt (bytes + 4);
    // For a length of 100 the block must be 8 + 100 + 1 = 109 bytes.
    EXPECT_EQ (block->getSize(), 8 + length + 1);
    EXPECT_EQ (bytes[8 + length], 0);
    EXPECT_TRUE (juce::String::fromUTF8 ((const char*) bytes + 8, (int) length).contains ("<PLUGIN"));

    // getXmlFromBinary must accept the same block the drag carries.
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block->getData(), (int) block->getSize());
    ASSERT_NE (xml, nullptr);
    juce::PluginDescription back;
    ASSERT_TRUE (back.loadFromXml (*xml));
    EXPECT_TRUE (back.isDuplicateOf (d));
    EXPECT_EQ (back.name, d.name);
    EXPECT_EQ (back.manufacturerName, d.manufacturerName);
    EXPECT_EQ (back.fileOrIdentifier, d.fileOrIdentifier);
}

TEST (PluginListComponent, DroppedPluginFilesAreScannedIn)
{
    PluginListRig rig;
    auto& c = rig.make();
    // Two dropped files of different formats are each scanned with the format that fits them; the
    // drop point 10, 10 plays no role in the checks.
    c.filesDropped ({ VARNIBOX_ARTEFACT_VbxTestGain_VST3, VARNIBOX_ARTEFACT_VbxTestSynth_VST }, 10, 10);
    rig.settle();

    std::map<juce::String, juce::String> found;
    for (auto& d : rig.list.getTypes())
        found[d.name] = d.pluginFormatName;
    // Each plug-in found must carry the format its file was built for.
    EXPECT_EQ (found, (std::map<juce::String, juce::String> { { "VbxTestGain", "VST3" }, { "VbxTestSynth", "VST" } }));
    EXPECT_TRUE (c.getTable().isVisible());
    EXPECT_EQ (c.getTable().getNumRows(), 2);
}

// The pedal file lists files that crashed a previous scan, one path per line.
TEST (PluginListComponent, CrashedPluginRecordIsBlacklistedAtOnce)
{
    PluginListRig rig;
    ASSERT_TRUE (rig.pedalFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (rig.pedalFile().replaceWithText ("/plugins/crash.so\n/plugins/crash2.so\n"));
    // Building the component alone blacklists every listed path, with no scan run.
    rig.make();

    EXPECT_EQ (rig.list.getBlacklistedFiles(), juce::StringArray ({ "/plugins/crash.so", "/plugins/crash2.so" }));
    // The pedal file is kept, unlike after a scan.
    EXPECT_TRUE (rig.pedalFile().existsAsFile()) << "kept until the next scan has skipped them";
}

/** Moves the real pointer of the X display, so the drag runs through JUCE's own mouse
    handling; false when xdotool is missing. */
bool pointer (const juce::String& arguments)
{
    // xdotool gets its command and arguments as separate tokens, with no shell between them.
    juce::ChildProcess p;
    juce::StringArray args { "xdotool" };
    args.addTokens (arguments, " ", "");
    // A missing tool or a run longer than 5 seconds reports false.
    if (! p.start (args) || ! p.waitForProcessToFinish (5000))
        return false;
    // Pumping messages lets JUCE handle the pointer events before the next step of the test.
    varnibox::test::pumpMessages (80);
    return p.getExitCode() == 0;
}

// It runs only on a display of its own (tests/ui/on_own_display.sh): on the display the
// other tests share, their windows may lie under the pointer and take the drag.
TEST (PluginListOnTheDesktop, DraggingARowCarriesItsDescriptionButTheScrollBarDoesNot)
{
    // Skipped unless VARNIBOX_OWN_DISPLAY is set.
    if (juce::SystemStats::getEnvironmentVariable ("VARNIBOX_OWN_DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "runs on a display of its own";

    // A drag only starts when a DragAndDropContainer is found above the component, as the
    // container case of the drag rule test requires.
    struct DragHost : juce::Component, juce::DragAndDropContainer {};
    PluginListRig rig;
    // Sixty rows overflow the 600-pixel host; names padded to two digits (Plugin00 to Plugin59)
    // sort in the same order as their numbers.
    for (int i = 0; i < 60; ++i)      // enough rows for a vertical scroll bar
        rig.list.addType (makeDescription ("Plugin" + juce::String (i).paddedLeft ('0', 2), "Acme", "VST3"));
    auto& c = rig.make();
    rig.settle();

    DragHost host;
    host.setBounds (100, 100, 400, 600);
    c.setBounds (host.getLocalBounds());
    host.addAndMakeVisible (c);
    // A real desktop window lets the X pointer events go through JUCE's own mouse handling.
    host.addToDesktop (0);
    host.setVisible (true);
    rig.settle();
    ASSERT_TRUE (c.getTable().getVerticalScrollBar().isShowing());

    const auto tableOnScreen = c.getTable().getScreenPosition();
    // Row 3 lies at 15 + 3 * 13 + 6 = 60 pixels from the table's top, 40 pixels in, inside the
    // Name column.
    const auto rowPoint = tableOnScreen + juce::Point<int> (40, 15 + 3 * 13 + 6);     // row 3, Name column
    if (! pointer ("mousemove " + juce::String (rowPoint.x) + " " + juce::String (rowPoint.y)))
        GTEST_SKIP() << "xdotool cannot move the pointer";

    pointer ("mousedown 1");
    pointer ("mousemove_relative -- 0 6");           // 6 px: not yet a drag
    EXPECT_FALSE (host.isDragAndDropActive());
    // The total move, about 20 by 26 pixels, passes the drag threshold.
    pointer ("mousemove_relative -- 20 20");
    ASSERT_TRUE (host.isDragAndDropActive());
    // The payload is read before mouseup, while the drag is still active.
    const auto payload = host.getCurrentDragDescription();
    pointer ("mouseup 1");
    rig.settle();

    // The expected payload is built from the row shown at index 3, not from the real list's order.
    const auto shownRow3 = c.getShownTypes()[3];
    ASSERT_NE (payload.getBinaryData(), nullptr);
    EXPECT_EQ (*payload.getBinaryData(), *CustomPluginListComponent::dragDescriptionFor (shownRow3).getBinaryData());

    // A press on the scroll bar never drags, also after a row was clicked.
    auto& bar = c.getTable().getVerticalScrollBar();
    const auto barPoint = bar.getScreenBounds().getCentre();
    // The press lands in the middle of the scroll bar.
    pointer ("mousemove " + juce::String (barPoint.x) + " " + juce::String (barPoint.y));
    pointer ("mousedown 1");
    pointer ("mousemove_relative -- 0 30");
    EXPECT_FALSE (host.isDragAndDropActive());
    pointer ("mouseup 1");
    rig.settle();
    // c belongs to the rig, so it is detached from the host before the host goes out of scope.
    host.removeChildComponent (&c);
}

} // namespace
