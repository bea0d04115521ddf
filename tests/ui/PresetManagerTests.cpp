// The presets view over a real processor and presets store: the two-level list, clicks,
// the menu's actions and the dialogs (refusals included), saving and categories, a second
// instance seeing the first one's presets, and views closed while a menu or dialog is open.

#include "ui/PresetManager.h"
#include "tests/ui/UiTestHelpers.h"

#include <gtest/gtest.h>

namespace varnibox::test
{
namespace
{

// Key under which the shared presets store keeps the whole presets document; the fixture writes
// and reads it directly, acting as another instance would.
constexpr const char* key = "storedPresets";

/** Six presets over the processor's present network: categories "Drums" (two), "Zeta" and
    "alpha", two without one (one of them with an empty category), and two named "Clean". */
std::unique_ptr<juce::XmlElement> sixPresets (QuadrixFilter& filter)
{
    struct Spec { const char* name; const char* category; bool withSettings; };
    // The names and categories here fix the expected rows below: a null category leaves the
    // attribute out, while "" sets it empty, and both land at the top level.
    const Spec specs[] = {
        { "Kick",  "Drums",   true },
        { "Lead",  "Zeta",    true },
        { "Clean", nullptr,   true },
        { "Snare", "Drums",   true },
        { "Pad",   "alpha",   false },
        { "Clean", "",        true },
    };

    auto doc = std::make_unique<juce::XmlElement> ("PRESETS");
    int n = 0;

    for (const auto& s : specs)
    {
        // Each preset copies the processor's present network and then gets its own tag and name,
        // so a loaded preset restores an equal network.
        auto preset = filter.getFilterGraph().createXml();
        preset->setTagName ("PRESET");
        preset->setAttribute ("name", s.name);

        if (s.withSettings)
        {
            preset->setAttribute ("realtimeOversampling", 4);
            // n counts every preset, including Pad, which gets no settings, so the offline value
            // alternates by position: Kick (n=0) gets 8, Lead (n=1) 16, Clean (n=2) 8, Snare (n=3)
            // 16 and the second Clean (n=5) 16.
            preset->setAttribute ("offlineOversampling", 8 << (n % 2));
            preset->setAttribute ("bpmratio", 0.5);
            preset->setAttribute ("useRealtimeFIROversampling", 1);
            preset->setAttribute ("useOfflineFIROversampling", 1);
        }

        if (s.category != nullptr)
            preset->setAttribute ("presetCategory", s.category);

        // The document takes ownership of the element, so the unique_ptr is released rather than
        // reset.
        doc->addChildElement (preset.release());
        ++n;
    }

    return doc;
}

// Collects the view's row texts in display order, so a whole level can be compared in one
// expectation.
juce::StringArray rowTexts (const PresetManager& view)
{
    juce::StringArray texts;
    for (int i = 0; i < view.getNumRows(); ++i)
        texts.add (view.getRow (i).text);
    return texts;
}

juce::String categoryOf (const juce::XmlElement* doc, const juce::String& name)
{
    auto* p = doc != nullptr ? doc->getChildByAttribute ("name", name) : nullptr;
    return p != nullptr ? p->getStringAttribute ("presetCategory", "<none>") : "<missing>";
}

class PresetManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Runs before the processor is built, so the processor and view start from the store state
        // it leaves; with it, the first-start test sees only "Blank state".
        resetStores();
        filter = std::make_unique<QuadrixFilter> (Edition::effect());
        view = std::make_unique<PresetManager> (*filter);
        view->setSize (250, 400);
    }

    void TearDown() override
    {
        // Closes refusal alerts that were left open first, so none outlives the view or processor.
        dismissAlerts();
        // The view is built over *filter, so it is destroyed before the processor.
        view.reset();
        filter.reset();
        ProcessStores::resetForTests();
    }

    /** Writes the six presets into the store as another instance would, and waits for
        this processor's reload. */
    void installSixPresets()
    {
        // The reload count is taken before the write, so the wait below only ends on a reload
        // caused by this write.
        const int reloads = filter->getPresetsStore().getNumReloads();
        ProcessStores::presets()->setValue (key, sixPresets (*filter).get());
        ASSERT_TRUE (pumpUntil ([&] { return filter->getPresetsStore().getNumReloads() > reloads; }, 3000));
        // After the reload, pumping more messages lets the view pick up the store's change before
        // the test reads its rows.
        pumpMessages (20);
    }

    void click (int row, bool right = false, int numberOfClicks = 1)
    {
        // Calls the list model's handler directly with a built mouse event; numberOfClicks of 2
        // stands for the second click of a double click.
        view->getListBox().getModel()->listBoxItemClicked (row, makeClick (view->getListBox(), right, numberOfClicks));
    }

    std::unique_ptr<QuadrixFilter> filter;
    std::unique_ptr<PresetManager> view;
};

//==============================================================================
TEST_F (PresetManagerTest, FirstStartShowsBlankStateAndAMenuWithoutCategories)
{
    ASSERT_EQ (view->getNumRows(), 1);
    EXPECT_EQ (view->getRow (0).text, "Blank state");
    EXPECT_EQ (view->getRow (0).kind, PresetManager::Row::Kind::preset);

    const auto menu = view->createPresetMenu();
    // With no categories stored, the menu has three items; once categories exist it has four.
    EXPECT_EQ (menu.getNumItems(), 3);
}

TEST_F (PresetManagerTest, RowsFollowTheStoreInTwoLevels)
{
    installSixPresets();
    using K = PresetManager::Row::Kind;

    struct Level { const char* category; juce::StringArray texts; std::vector<K> kinds; };
    // The top level lists categories first, then presets without one in store order. Categories
    // come in case-sensitive order ("Drums", "Zeta", then "alpha"). Inside a category, a back row
    // leads, followed by that category's presets.
    const Level levels[] = {
        { "",      { "Drums", "Zeta", "alpha", "Clean", "Clean" }, { K::category, K::category, K::category, K::preset, K::preset } },
        { "Drums", { "<--  Drums", "Kick", "Snare" },               { K::back, K::preset, K::preset } },
        { "alpha", { "<--  alpha", "Pad" },                         { K::back, K::preset } },
    };

    for (const auto& level : levels)
    {
        view->showCategory (level.category);
        EXPECT_EQ (rowTexts (*view), level.texts) << level.category;

        for (size_t i = 0; i < level.kinds.size(); ++i)
            EXPECT_EQ (view->getRow ((int) i).kind, level.kinds[i]) << level.category << " row " << i;

        // A row index past the end yields empty text rather than failing.
        EXPECT_EQ (view->getRow (view->getNumRows()).text, "");
        // The list box's model must report the same row count as the view, or the list would show
        // stale rows.
        EXPECT_EQ (view->getListBox().getModel()->getNumRows(), (int) level.kinds.size());
    }

    // The menu offers every category, in the list's order.
    const auto menu = view->createPresetMenu();
    ASSERT_EQ (menu.getNumItems(), 4);
    // The second argument makes the iterator walk into submenus, which is where the category items
    // are found.
    juce::PopupMenu::MenuItemIterator it (menu, true);
    juce::StringArray categoryItems;
    while (it.next())
        if (it.getItem().itemID >= PresetManager::noCategoryItem)
            categoryItems.add (juce::String (it.getItem().itemID) + ":" + it.getItem().text);
    // Item 4 means no category; each stored category gets 5 + i, taking them in the list's sorted
    // order.
    EXPECT_EQ (categoryItems, juce::StringArray ("4:No category", "5:Drums", "6:Zeta", "7:alpha"));
}

TEST_F (PresetManagerTest, ClicksEnterAndLeaveCategoriesAndLoadPresets)
{
    installSixPresets();
    // Set before any load so the test can check that a preset leaves mappings and fixed latency
    // untouched.
    filter->setParameterMapping (3, 2, 1, false);
    filter->setFixedLatency (77);

    // A selection made at the top level must be cleared when a category is entered.
    view->getListBox().selectRow (1);
    click (0);                                   // "Drums"
    EXPECT_EQ (view->getCurrentCategory(), "Drums");
    EXPECT_EQ (view->getListBox().getNumSelectedRows(), 0);

    click (1);                                   // "Kick"
    EXPECT_EQ (filter->getRealtimeOversampling(), 4);
    // Kick was built with n=0, so its offline value is 8 << 0 = 8.
    EXPECT_EQ (filter->getOfflineOversampling(), 8);
    EXPECT_FLOAT_EQ (filter->getTempoRatio(), 0.5f);
    EXPECT_TRUE (filter->getUseRealtimeFIROversampling());
    EXPECT_TRUE (filter->getUseOfflineFIROversampling());
    EXPECT_EQ (filter->getParameterMapping (3).node, 2) << "mappings stay";
    EXPECT_EQ (filter->getParameterMapping (3).param, 1);
    EXPECT_EQ (filter->getFixedLatencySamples(), 77) << "fixed latency stays";

    // The second click of a double click loads nothing more.
    filter->setRealtimeOversampling (1);
    click (1, false, 2);
    EXPECT_EQ (filter->getRealtimeOversampling(), 1);

    click (0);                                   // back
    EXPECT_EQ (view->getCurrentCategory(), "");
    click (2);                                   // "alpha"
    click (1);                                   // "Pad": no settings at all
    // Pad has no settings, so loading it falls back to defaults rather than keeping earlier
    // values: offline drops from 8 to 1, the tempo ratio goes back to 1.0 and both FIR flags turn
    // off.
    EXPECT_EQ (filter->getRealtimeOversampling(), 1);
    EXPECT_EQ (filter->getOfflineOversampling(), 1);
    EXPECT_FLOAT_EQ (filter->getTempoRatio(), 1.0f);
    EXPECT_FALSE (filter->getUseRealtimeFIROversampling());
    EXPECT_FALSE (filter->getUseOfflineFIROversampling());

    // An unknown name loads nothing and reports false.
    EXPECT_FALSE (view->loadPreset ("Nobody"));

    // Right clicks on a category or the back row open nothing.
    click (0, true);
    // Returns false because no menu was open; here row 0 is alpha's back row.
    EXPECT_EQ (juce::PopupMenu::dismissAllActiveMenus(), false);
}

// The second click of a double click lands on whatever row took the first one's place:
// the back row of the category just entered, or the first category after leaving one.
TEST_F (PresetManagerTest, ADoubleClickOnACategoryEntersItAndOnTheBackRowLeaves)
{
    installSixPresets();

    // At the top level, row 1 is "Zeta"; entering it replaces the rows, so row 0 becomes its back
    // row.
    click (1);                                   // "Zeta"
    // This second click is ignored, so the view stays in Zeta rather than leaving again.
    click (0, false, 2);                         // now the back row
    EXPECT_EQ (view->getCurrentCategory(), "Zeta");
    EXPECT_EQ (rowTexts (*view), juce::StringArray ("<--  Zeta", "Lead"));

    click (0);                                   // back
    // Row 0 is now "Drums", but the second click does not enter it.
    click (0, false, 2);                         // now "Drums"
    EXPECT_EQ (view->getCurrentCategory(), "");

    // A double click on a preset loads it once.
    click (3);
    EXPECT_EQ (filter->getRealtimeOversampling(), 4);
    filter->setRealtimeOversampling (1);
    click (3, false, 2);
    EXPECT_EQ (filter->getRealtimeOversampling(), 1);
}

TEST_F (PresetManagerTest, MenuResultsActOnThePresetNamedAtTheClick)
{
    installSixPresets();
    // Set to 2 so the resave below can be seen taking the present settings.
    filter->setRealtimeOversampling (2);

    // Resave keeps the category and takes the present settings.
    view->handlePresetMenuResult (PresetManager::resaveItem, "Snare");
    auto* snare = filter->getStoredPresets()->getChildByAttribute ("name", "Snare");
    ASSERT_NE (snare, nullptr);
    EXPECT_EQ (snare->getStringAttribute ("presetCategory"), "Drums");
    EXPECT_EQ (snare->getIntAttribute ("realtimeOversampling"), 2);

    // Categories by menu number: 4 none, 5 + i the i-th of the sorted list.
    view->handlePresetMenuResult (PresetManager::noCategoryItem, "Kick");
    EXPECT_EQ (categoryOf (filter->getStoredPresets(), "Kick"), "<none>");
    // firstCategoryItem + 1 is 6, the second category in sorted order ("Drums", "Zeta", "alpha").
    view->handlePresetMenuResult (PresetManager::firstCategoryItem + 1, "Lead");    // "Zeta"
    EXPECT_EQ (categoryOf (filter->getStoredPresets(), "Lead"), "Zeta");
    view->handlePresetMenuResult (PresetManager::firstCategoryItem + 2, "Kick");    // "alpha"
    // Read from the disk copy, so the category change must have been written through to the store.
    EXPECT_EQ (categoryOf (storedPresetsOnDisk().get(), "Kick"), "alpha");

    // Delete takes the first of two namesakes and clears the selection.
    view->getListBox().selectRow (3);
    // Deletes the first "Clean" in store order, the one without a category attribute. The
    // remaining one keeps its empty category.
    view->handlePresetMenuResult (PresetManager::deleteItem, "Clean");
    EXPECT_EQ (presetNamesOf (filter->getStoredPresets()), juce::StringArray ("Kick", "Lead", "Snare", "Pad", "Clean"));
    EXPECT_EQ (filter->getStoredPresets()->getChildByAttribute ("name", "Clean")->getStringAttribute ("presetCategory", "<none>"), "");
    EXPECT_EQ (view->getListBox().getNumSelectedRows(), 0);

    // The list follows through the store's change message.
    pumpMessages (50);
    // Kick has moved to alpha, and Snare keeps Drums alive, so three categories remain.
    view->showCategory ({});
    EXPECT_EQ (rowTexts (*view), juce::StringArray ("Drums", "Zeta", "alpha", "Clean"));

    // A name no preset has any more (deleted meanwhile) changes nothing.
    const auto before = filter->getStoredPresets()->toString();
    // 0 (a dismissed menu), real item numbers and 99 (no item at all) are all given a name no
    // preset has, and none of them may change the store.
    for (int result : { 0, (int) PresetManager::deleteItem, (int) PresetManager::noCategoryItem, 99 })
        view->handlePresetMenuResult (result, "Gone");
    EXPECT_EQ (filter->getStoredPresets()->toString(), before);
}

TEST_F (PresetManagerTest, RenameDialogRenamesOrRefusesWithAReason)
{
    installSixPresets();

    struct Case { const char* entered; int button; const char* firstName; bool refused; };
    // Button 0 cancels and 1 confirms. Each case renames whichever preset is first at that moment,
    // so after "Hat" the first name changes. A refusal shows one "Rename preset" alert, while
    // re-entering the preset's own name shows none.
    const Case cases[] = {
        { "Other", 0, "Kick", false },     // Cancel
        { "",      1, "Kick", true },      // empty
        { "   ",   1, "Kick", true },      // blanks only
        { "Lead",  1, "Kick", true },      // another preset's name
        { "Kick",  1, "Kick", false },     // its own name: nothing to do
        { "Hat",   1, "Hat",  false },
    };

    for (const auto& c : cases)
    {
        const auto first = filter->getStoredPresets()->getChildElement (0)->getStringAttribute ("name");
        view->showRenameDialog (first);
        auto* dialog = view->getOpenDialog();
        ASSERT_NE (dialog, nullptr);
        EXPECT_EQ (dialog->getName(), "Rename preset");
        ASSERT_NE (dialog->getTextEditor ("name"), nullptr);
        // The name field starts empty rather than holding the current name.
        EXPECT_EQ (dialog->getTextEditorContents ("name"), "");

        dialog->getTextEditor ("name")->setText (c.entered);
        dialog->exitModalState (c.button);
        pumpMessages (50);

        EXPECT_EQ (view->getOpenDialog(), nullptr) << c.entered;
        EXPECT_EQ (filter->getStoredPresets()->getChildElement (0)->getStringAttribute ("name"), c.firstName) << c.entered;
        EXPECT_EQ (alertsTitled ("Rename preset").size(), c.refused ? 1 : 0) << c.entered;
        dismissAlerts();
    }

    // Renaming keeps the preset's position: Hat stays where Kick was.
    EXPECT_EQ (presetNamesOf (storedPresetsOnDisk().get()), juce::StringArray ("Hat", "Lead", "Clean", "Snare", "Pad", "Clean"));
}

TEST_F (PresetManagerTest, SavedPresetsTakeThePresentStateAndTheCategoryShown)
{
    installSixPresets();
    filter->setRealtimeOversampling (8);
    filter->setTempoRatio (2.0f);

    ASSERT_TRUE (view->saveNewPreset ("Top").wasOk());
    view->showCategory ("Drums");
    ASSERT_TRUE (view->saveNewPreset ("Tom").wasOk());

    // Refused names are empty ones, blank ones, and any name already stored, including "Clean",
    // which already appears twice, and "Tom", saved just above.
    for (const char* refused : { "", "  ", "Kick", "Clean", "Tom" })
        EXPECT_TRUE (view->saveNewPreset (refused).failed()) << refused;

    const auto disk = storedPresetsOnDisk();
    // New presets are appended after the existing ones, in the order they were saved.
    EXPECT_EQ (presetNamesOf (disk.get()), juce::StringArray ("Kick", "Lead", "Clean", "Snare", "Pad", "Clean", "Top", "Tom"));

    auto* top = disk->getChildByAttribute ("name", "Top");
    juce::StringArray attributes;
    for (int i = 0; i < top->getNumAttributes(); ++i)
        attributes.add (top->getAttributeName (i));
    // A preset saved at the top level gets no presetCategory attribute; the order of its
    // attributes is fixed.
    EXPECT_EQ (attributes.joinIntoString (","), "name,realtimeOversampling,offlineOversampling,bpmratio,"
                                                "useRealtimeFIROversampling,useOfflineFIROversampling");
    EXPECT_EQ (top->getIntAttribute ("realtimeOversampling"), 8);
    EXPECT_DOUBLE_EQ (top->getDoubleAttribute ("bpmratio"), 2.0);
    // The saved preset holds the present network: it has as many children as the graph's own XML.
    EXPECT_EQ (top->getNumChildElements(), filter->getFilterGraph().createXml()->getNumChildElements());
    EXPECT_EQ (categoryOf (disk.get(), "Tom"), "Drums");

    pumpMessages (50);
    EXPECT_EQ (rowTexts (*view), juce::StringArray ("<--  Drums", "Kick", "Snare", "Tom"));

    // Through the button's dialog, into the category shown.
    view->getSaveButton().triggerClick();
    pumpMessages (50);
    auto* dialog = view->getOpenDialog();
    ASSERT_NE (dialog, nullptr);
    EXPECT_EQ (dialog->getName(), "Save new preset");
    dialog->getTextEditor ("name")->setText ("Rim");
    // Exit code 1 confirms the dialog, like the OK button in the rename cases.
    dialog->exitModalState (1);
    pumpMessages (50);
    EXPECT_EQ (categoryOf (filter->getStoredPresets(), "Rim"), "Drums");
}

TEST_F (PresetManagerTest, ANewCategoryIsShownAndKeptOnceAPresetIsSavedIntoIt)
{
    for (const char* refused : { "", "   " })
        EXPECT_TRUE (view->startCategory (refused).failed());
    EXPECT_EQ (view->getCurrentCategory(), "");

    view->getCategoryButton().triggerClick();
    pumpMessages (50);
    ASSERT_NE (view->getOpenDialog(), nullptr);
    EXPECT_EQ (view->getOpenDialog()->getName(), "New category");
    view->getOpenDialog()->getTextEditor ("name")->setText ("Keys");
    view->getOpenDialog()->exitModalState (1);
    pumpMessages (50);

    EXPECT_EQ (view->getCurrentCategory(), "Keys");
    // The new category holds no preset yet, so only its back row shows.
    EXPECT_EQ (rowTexts (*view), juce::StringArray ("<--  Keys"));
    view->showCategory ({});
    EXPECT_EQ (rowTexts (*view), juce::StringArray ("Keys", "Blank state"));

    // Held by the view only, until a preset goes into it.
    view = std::make_unique<PresetManager> (*filter);
    EXPECT_EQ (rowTexts (*view), juce::StringArray ("Blank state"));

    ASSERT_TRUE (view->startCategory ("Keys").wasOk());
    // Saving into Keys while it is shown stores the category with the preset, so later views list
    // it.
    ASSERT_TRUE (view->saveNewPreset ("Rhodes").wasOk());
    view = std::make_unique<PresetManager> (*filter);
    EXPECT_EQ (rowTexts (*view), juce::StringArray ("Keys", "Blank state"));
}

TEST_F (PresetManagerTest, AnotherInstancesViewFollowsAfterItsReload)
{
    // A second processor shares the same process-wide stores, so it sees this instance's writes
    // after its own reload.
    auto other = std::make_unique<QuadrixFilter> (Edition::effect());
    auto otherView = std::make_unique<PresetManager> (*other);

    ASSERT_TRUE (view->saveNewPreset ("Shared").wasOk());
    pumpMessages (20);
    EXPECT_EQ (rowTexts (*view), juce::StringArray ("Blank state", "Shared"));
    // The other view updates asynchronously, so the test waits for its reload rather than checking
    // right away.
    ASSERT_TRUE (pumpUntil ([&] { return otherView->getNumRows() == 2; }, 3000));
    EXPECT_EQ (rowTexts (*otherView), juce::StringArray ("Blank state", "Shared"));

    // And back: the other one's rename reaches this view.
    ASSERT_TRUE (otherView->renamePreset ("Shared", "Common").wasOk());
    ASSERT_TRUE (pumpUntil ([&] { return view->getRow (1).text == "Common"; }, 3000));

    // As in TearDown, the view goes before the processor it was built over.
    otherView.reset();
    other.reset();
}

TEST_F (PresetManagerTest, AnUnreadableStoreShowsNothingAndRefusesWrites)
{
    const int reloads = filter->getPresetsStore().getNumReloads();
    // A value that is no presets document leaves the processor with no stored presets after the
    // reload.
    ProcessStores::presets()->setValue (key, "this is no presets document");
    ASSERT_TRUE (pumpUntil ([&] { return filter->getPresetsStore().getNumReloads() > reloads; }, 3000));
    pumpMessages (20);
    ASSERT_EQ (filter->getStoredPresets(), nullptr);

    EXPECT_EQ (view->getNumRows(), 0);
    EXPECT_FALSE (view->loadPreset ("Blank state"));
    EXPECT_TRUE (view->saveNewPreset ("New").failed());
    EXPECT_TRUE (view->renamePreset ("Blank state", "X").failed());
    // Results 2 to 5 cover resave, delete and the two category items (4 and 5); each must be
    // refused and leave the stored text as it was.
    for (int result : { 2, 3, 4, 5 })
        view->handlePresetMenuResult (result, "Blank state");
    EXPECT_EQ (ProcessStores::presets()->getValue (key), "this is no presets document");

    // Each refusal says why.
    pumpMessages (50);
    for (auto title : { "Resave preset", "Delete preset", "Set category" })
        EXPECT_FALSE (alertsTitled (title).isEmpty()) << title;
}

TEST_F (PresetManagerTest, MenusAndDialogsOutlivingTheViewDoNothing)
{
    installSixPresets();
    const auto before = filter->getStoredPresets()->toString();

    // A menu open when the view goes, and "Delete preset" chosen in it afterwards.
    click (3, true);
    // The right click opens the preset's menu as the top modal component; the SafePointer turns
    // null if that menu is deleted.
    juce::Component::SafePointer<juce::Component> menu (juce::ModalComponentManager::getInstance()->getModalComponent (0));
    ASSERT_NE (menu, nullptr);
    view.reset();
    // Moves the highlight down deleteItem times and presses return, choosing an item after the
    // view is gone; the store must stay unchanged.
    for (int k = 0; k < PresetManager::deleteItem; ++k)
        menu->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
    menu->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    pumpMessages (50);
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);

    // A dialog open when the view goes: it goes with it.
    view = std::make_unique<PresetManager> (*filter);
    view->showRenameDialog ("Kick");
    auto* dialog = view->getOpenDialog();
    ASSERT_NE (dialog, nullptr);
    dialog->getTextEditor ("name")->setText ("Gone");
    // Destroying the view takes the open dialog with it, so no rename happens and no refusal alert
    // appears.
    view.reset();
    pumpMessages (50);
    EXPECT_TRUE (alertsTitled ("Rename preset").isEmpty());

    EXPECT_EQ (filter->getStoredPresets()->toString(), before);
}

TEST_F (PresetManagerTest, PaintsTheSelectedRowAndFolderIcons)
{
    installSixPresets();
    constexpr int w = 200, h = 22;

    auto paintRow = [&] (int row, bool selected)
    {
        // The last argument clears the image to transparent, so any pixel with alpha above zero
        // was painted by the row.
        juce::Image image (juce::Image::ARGB, w, h, true);
        juce::Graphics g (image);
        view->getListBox().getModel()->paintListBoxItem (row, g, w, h, selected);
        return image;
    };

    const auto presetRow = paintRow (3, true);
    EXPECT_EQ (presetRow.getPixelAt (2, 2).getARGB(), PresetManager::selectedRowColour);
    // The bottom pixel row is painted opaque black.
    EXPECT_EQ (presetRow.getPixelAt (2, h - 1).getARGB(), 0xff000000u);

    const auto categoryRow = paintRow (0, false);
    int iconPixels = 0;
    // The icon square starts at x = 5 and is h pixels wide; the last pixel row is left out.
    for (int y = 0; y < h - 1; ++y)
        for (int x = 5; x < 5 + h; ++x)
            iconPixels += categoryRow.getPixelAt (x, y).getAlpha() > 0 ? 1 : 0;
    // More than a third of 22 × 22 = 484 pixels means over 161 painted pixels.
    EXPECT_GT (iconPixels, h * h / 3) << "the folder fills its square";
    EXPECT_EQ (categoryRow.getPixelAt (5 + h + 2, 2).getAlpha(), 0) << "nothing between the icon and the text";

    // An unselected preset row paints no background, so its top-left pixel stays transparent.
    EXPECT_EQ (paintRow (3, false).getPixelAt (2, 2).getAlpha(), 0);
}

} // namespace
} // namespace varnibox::test
