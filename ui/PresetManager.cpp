/*
 * Shows the presets stored in the processor as a list of category folders and presets, and carries
 * out what the user does with them. rebuildRows turns the stored presets' XML into the cached rows
 * vector; the private Model only forwards ListBox calls to getNumRows, paintRow and rowClicked on
 * that cache. A plain click opens a folder, goes back to the top or loads a preset, while a right
 * click opens a menu whose result goes to handlePresetMenuResult. Names come from one AlertWindow
 * at a time made by showNameDialog, whose completion runs only while both the view and that same
 * dialog still exist. Any change message from the presets store rebuilds the rows.
 */
#include "ui/PresetManager.h"

#include "processor/PresetsStore.h"
#include "processor/QuadrixFilter.h"
#include "graph/FilterGraph.h"

namespace varnibox
{
namespace
{

// A plain folder: a tab on the back, the front flap over it.
const char* const folderSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">)"
    R"(<path d="M2 7h10l3 3h15v17H2z" fill="#c8a44a"/>)"
    R"(<path d="M2 13h28v14H2z" fill="#e6c266"/>)"
    R"(</svg>)";

// A back row reads as this prefix plus the open category, e.g. "<--  Drums"; clicking it always
// returns to the top level whatever its text says.
const juce::String backRowPrefix ("<--  ");

bool hasCategory (const juce::XmlElement& preset)
{
    // An empty category would be a folder nobody can open: such presets live at the top.
    return preset.getStringAttribute ("presetCategory").isNotEmpty();
}

// A window manager puts a new window on screen, and may give it the keyboard, only a moment
// after it opened; until then the window cannot take the keyboard itself, and a window
// manager that prevents focus stealing may never give it. Ask again for a short while,
// until the name box has the keyboard.
void keepAskingForTheKeyboard (juce::Component::SafePointer<juce::TextEditor> box, size_t attempt = 0)
{
    // Five tries, spaced wider each time: the last one fires 50+100+200+400+800 = 1550 ms after
    // the first call.
    static constexpr int delaysMs[] = { 50, 100, 200, 400, 800 };

    // Stops once the box is deleted, already has the keyboard, or all five delays have been used.
    if (box == nullptr || box->hasKeyboardFocus (false) || attempt >= std::size (delaysMs))
        return;

    // The SafePointer is captured by value, so a dialog closed before the delay ends reads as null
    // inside the callback.
    juce::Timer::callAfterDelay (delaysMs[attempt], [box, attempt]
    {
        if (box == nullptr || box->hasKeyboardFocus (false))
            return;

        // Only a window already on screen is raised; a hidden one just uses up this try and waits
        // for the next.
        if (auto* window = box->getTopLevelComponent(); window->isShowing())
            window->toFront (true);     // asks the window manager to activate it, then takes the keyboard

        keepAskingForTheKeyboard (box, attempt + 1);
    });
}

} // namespace

//==============================================================================
class PresetManager::Model : public juce::ListBoxModel
{
public:
    // Keeps no rows of its own, so the ListBox and the view always read the same cache.
    explicit Model (PresetManager& o) : owner (o) {}

    int getNumRows() override                        { return owner.getNumRows(); }

    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override
    {
        owner.paintRow (row, g, width, height, selected);
    }

    void listBoxItemClicked (int row, const juce::MouseEvent& e) override
    {
        owner.rowClicked (row, e);
    }

private:
    PresetManager& owner;
};

//==============================================================================
PresetManager::PresetManager (QuadrixFilter& p)
    : processor (p),
      model (std::make_unique<Model> (*this))
{
    // If the SVG cannot be parsed, folderIcon stays null and paintRow draws folder rows without an
    // icon.
    folderIcon = juce::Drawable::createFromImageData (folderSvg, std::strlen (folderSvg));

    list.setModel (model.get());
    list.setColour (juce::ListBox::backgroundColourId, juce::Colour (listColour));
    list.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xffc0c0c0));
    // Vertical scroll bar only; long names are cut off with an ellipsis in paintRow rather than
    // scrolled.
    list.getViewport()->setScrollBarsShown (true, false);

    addAndMakeVisible (saveButton);
    addAndMakeVisible (categoryButton);
    addAndMakeVisible (list);
    saveButton.addListener (this);
    categoryButton.addListener (this);

    // The rows are built once here, and after that only the store's change messages rebuild them.
    processor.getPresetsStore().addChangeListener (this);
    rebuildRows();
}

PresetManager::~PresetManager()
{
    processor.getPresetsStore().removeChangeListener (this);
    // The unique_ptr is already null while the dialog is being deleted, so a modal callback that
    // fires during that deletion fails its dialog check and does nothing.
    dialog.reset();
    // Detaches the model so the ListBox makes no more calls into it while the view is torn down.
    list.setModel (nullptr);
}

//==============================================================================
void PresetManager::rebuildRows()
{
    // Starting from the started categories lets a new category with no presets yet still appear as
    // a folder.
    juce::StringArray found (startedCategories);
    auto* doc = processor.getStoredPresets();

    if (doc != nullptr)
        for (auto* preset : doc->getChildWithTagNameIterator ("PRESET"))
            if (hasCategory (*preset))
                found.addIfNotAlreadyThere (preset->getStringAttribute ("presetCategory"));

    // Case-sensitive order, e.g. "Zed" sorts before "ambient".
    found.sort (false);    // by character: upper case before lower case
    categories = found;
    rows.clear();

    // Top level: every folder first, then the presets without a category, in the order the
    // document stores them.
    if (currentCategory.isEmpty())
    {
        for (auto& c : categories)
            rows.push_back ({ Row::Kind::category, c });

        if (doc != nullptr)
            for (auto* preset : doc->getChildWithTagNameIterator ("PRESET"))
                if (! hasCategory (*preset))
                    rows.push_back ({ Row::Kind::preset, preset->getStringAttribute ("name") });
    }
    else
    {
        // Inside a category: the back row first, then the presets of that exact category in
        // document order.
        rows.push_back ({ Row::Kind::back, backRowPrefix + currentCategory });

        if (doc != nullptr)
            for (auto* preset : doc->getChildWithTagNameIterator ("PRESET"))
                if (preset->getStringAttribute ("presetCategory") == currentCategory)
                    rows.push_back ({ Row::Kind::preset, preset->getStringAttribute ("name") });
    }

    // Makes the ListBox ask getNumRows again; without this it would keep its old row count.
    list.updateContent();
    list.repaint();
}

PresetManager::Row PresetManager::getRow (int index) const
{
    // An index outside the rows gives a default Row: kind preset with empty text.
    return juce::isPositiveAndBelow (index, (int) rows.size()) ? rows[(size_t) index] : Row();
}

void PresetManager::showCategory (const juce::String& category)
{
    currentCategory = category;
    // A selection index from the old list would point at an unrelated row in the new one.
    list.deselectAllRows();
    rebuildRows();
}

void PresetManager::changeListenerCallback (juce::ChangeBroadcaster*)
{
    rebuildRows();
}

//==============================================================================
bool PresetManager::loadPreset (const juce::String& presetName)
{
    auto* doc = processor.getStoredPresets();
    // getChildByAttribute returns the first match, so of two presets with the same name only the
    // earlier can be loaded.
    auto* found = doc != nullptr ? doc->getChildByAttribute ("name", presetName) : nullptr;

    if (found == nullptr)
        return false;

    // A copy: restoring creates plug-ins, and nothing may change the document under it.
    const juce::XmlElement preset (*found);

    // Attributes missing from an older preset fall back to oversampling 1, tempo ratio 1.0 and no
    // FIR filters.
    processor.getFilterGraph().restoreFromXml (preset);
    processor.setRealtimeOversampling (preset.getIntAttribute ("realtimeOversampling", 1));
    processor.setOfflineOversampling (preset.getIntAttribute ("offlineOversampling", 1));
    processor.setTempoRatio ((float) preset.getDoubleAttribute ("bpmratio", 1.0));
    processor.setUseRealtimeFIROversampling (preset.getBoolAttribute ("useRealtimeFIROversampling", false));
    processor.setUseOfflineFIROversampling (preset.getBoolAttribute ("useOfflineFIROversampling", false));
    processor.sendChangeMessage();
    return true;
}

//==============================================================================
juce::PopupMenu PresetManager::createPresetMenu() const
{
    juce::PopupMenu menu;
    menu.addItem (renameItem, "Rename preset");
    menu.addItem (resaveItem, "Resave preset");
    menu.addItem (deleteItem, "Delete preset");

    // Category ids follow the enum: with categories {"Bass", "Pads"}, "Pads" gets
    // firstCategoryItem + 1 = 6.
    if (! categories.isEmpty())
    {
        juce::PopupMenu sub;
        sub.addItem (noCategoryItem, "No category");

        for (int i = 0; i < categories.size(); ++i)
            sub.addItem (firstCategoryItem + i, categories[i]);

        menu.addSubMenu ("Set category...", sub);
    }

    return menu;
}

void PresetManager::handlePresetMenuResult (int result, const juce::String& presetName)
{
    switch (result)
    {
        // 0 means the menu was dismissed without a choice.
        case 0:
            break;
        case renameItem:
            showRenameDialog (presetName);
            break;
        case resaveItem:
            if (! processor.overwritePreset (presetName, true))
                showRefusalIfUnwritable ("Resave preset");
            break;
        case deleteItem:
            if (! processor.getPresetsStore().deletePreset (presetName))
                showRefusalIfUnwritable ("Delete preset");
            // The deleted row's index would otherwise stay selected on whichever row moves into
            // its place.
            list.deselectAllRows();
            break;
        case noCategoryItem:
            if (! processor.setPresetCategory (presetName, {}))
                showRefusalIfUnwritable ("Set category");
            break;
        default:
            // For example, result 6 gives index 1 into the current categories; an id outside the
            // list does nothing.
            if (juce::isPositiveAndBelow (result - firstCategoryItem, categories.size()))
                if (! processor.setPresetCategory (presetName, categories[result - firstCategoryItem]))
                    showRefusalIfUnwritable ("Set category");
            break;
    }
}

void PresetManager::showRefusalIfUnwritable (const juce::String& title)
{
    // A preset that vanished meanwhile needs no word; stored presets that cannot be read do.
    if (auto writable = processor.getPresetsStore().checkWritable(); writable.failed())
        showRefusal (title, writable);
}

juce::Result PresetManager::renamePreset (const juce::String& oldName, const juce::String& newName)
{
    return processor.getPresetsStore().renamePreset (oldName, newName);
}

juce::Result PresetManager::saveNewPreset (const juce::String& name)
{
    return processor.getPresetsStore().addPreset (name, currentCategory);
}

juce::Result PresetManager::startCategory (const juce::String& name)
{
    if (name.trim().isEmpty())
        return juce::Result::fail ("A category needs a name.");

    // Kept here until a preset carries it, since rebuildRows otherwise finds categories only on
    // stored presets.
    startedCategories.addIfNotAlreadyThere (name);
    showCategory (name);
    return juce::Result::ok();
}

//==============================================================================
void PresetManager::showRefusal (const juce::String& title, const juce::Result& why)
{
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, why.getErrorMessage());
}

void PresetManager::showNameDialog (const juce::String& title, const juce::String& message, DialogDone done)
{
    // Assigning destroys any earlier dialog; that dialog's completion then finds a different
    // pointer and does nothing.
    dialog = std::make_unique<juce::AlertWindow> (title, message, juce::MessageBoxIconType::NoIcon);
    dialog->addTextEditor ("name", {}, {});

    if (auto* editor = dialog->getTextEditor ("name"))
    {
        editor->setJustification (juce::Justification::centred);

        // The dialog hands the keyboard to the first child in focus order, and its buttons
        // come first; the name is what the user types. This also holds when a window
        // manager focuses the dialog only after it opened.
        editor->setExplicitFocusOrder (1);
    }

    dialog->addButton ("OK", 1, juce::KeyPress (juce::KeyPress::returnKey));
    dialog->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));

    auto* shown = dialog.get();
    // The last argument leaves deletion to the unique_ptr rather than to the modal manager.
    shown->enterModalState (true, juce::ModalCallbackFunction::create (
        [self = juce::Component::SafePointer<PresetManager> (this), shown, done] (int result)
        {
            // The view (and with it the dialog) may be gone, or a newer dialog may have
            // replaced this one.
            if (self == nullptr || self->dialog.get() != shown)
                return;

            // The text is read while the dialog still exists, before its ownership moves out
            // below.
            const auto text = shown->getTextEditorContents ("name");
            // Moving it out clears dialog during done and deletes the dialog only when the
            // callback returns, after done has run.
            auto finished = std::move (self->dialog);

            if (result == 1)
                done (*self, text);
        }), false);

    keepAskingForTheKeyboard (shown->getTextEditor ("name"));
}

void PresetManager::showRenameDialog (const juce::String& presetName)
{
    showNameDialog ("Rename preset", "Please enter the new name",
                    [presetName] (PresetManager& view, const juce::String& newName)
                    {
                        if (auto r = view.renamePreset (presetName, newName); r.failed())
                            showRefusal ("Rename preset", r);
                    });
}

void PresetManager::showSaveDialog()
{
    // Names the category because saveNewPreset files the new preset under currentCategory.
    const auto where = currentCategory.isEmpty() ? juce::String ("Please enter a name for the preset")
                                                 : "Please enter a name for the preset in \"" + currentCategory + "\"";
    showNameDialog ("Save new preset", where,
                    [] (PresetManager& view, const juce::String& name)
                    {
                        if (auto r = view.saveNewPreset (name); r.failed())
                            showRefusal ("Save new preset", r);
                    });
}

void PresetManager::showCategoryDialog()
{
    showNameDialog ("New category", "Please enter the name of the category",
                    [] (PresetManager& view, const juce::String& name)
                    {
                        if (auto r = view.startCategory (name); r.failed())
                            showRefusal ("New category", r);
                    });
}

void PresetManager::buttonClicked (juce::Button* b)
{
    if (b == &saveButton)
        showSaveDialog();
    else if (b == &categoryButton)
        showCategoryDialog();
}

//==============================================================================
void PresetManager::rowClicked (int row, const juce::MouseEvent& e)
{
    if (! juce::isPositiveAndBelow (row, getNumRows()))
        return;

    const auto r = getRow (row);

    if (e.mods.isPopupMenu())
    {
        // Only presets have a menu; folder and back rows ignore right clicks.
        if (r.kind != Row::Kind::preset)
            return;

        // The row's text is captured now, so the choice acts on the preset clicked even if the
        // rows are rebuilt while the menu is open.
        createPresetMenu().showMenuAsync (juce::PopupMenu::Options().withMousePosition(),
            [self = juce::Component::SafePointer<PresetManager> (this), name = r.text] (int result)
            {
                if (self != nullptr)
                    self->handlePresetMenuResult (result, name);
            });
        return;
    }

    // Only the first click of a double click acts. A second one would load a preset all over
    // again, or land on the row that took the clicked one's place (the back row of the
    // category just entered) and go straight back.
    if (e.getNumberOfClicks() > 1)
        return;

    switch (r.kind)
    {
        case Row::Kind::category: showCategory (r.text); break;
        case Row::Kind::back:     showCategory ({}); break;
        case Row::Kind::preset:   loadPreset (r.text); break;
    }
}

void PresetManager::paintRow (int row, juce::Graphics& g, int width, int height, bool selected)
{
    // ListBox may also ask for rows past the end; they still get the fill and the separator, so
    // empty space looks like empty rows.
    if (selected)
        g.fillAll (juce::Colour (selectedRowColour));

    g.setColour (juce::Colours::black);
    g.fillRect (0, height - 1, width, 1);    // the line between rows

    if (! juce::isPositiveAndBelow (row, getNumRows()))
        return;

    const auto& r = rows[(size_t) row];
    g.setColour (juce::Colour (textColour));

    if (r.kind == Row::Kind::preset)
    {
        g.drawText (r.text, 0, 0, width, height, juce::Justification::centred, true);
        return;
    }

    // Folder and back rows share the icon in a square of side height at x 5; with height 25 the
    // icon spans 5 to 30 and the text starts at 45.
    if (folderIcon != nullptr)
        folderIcon->drawWithin (g, juce::Rectangle<float> (5.0f, 0.0f, (float) height, (float) height),
                                juce::RectanglePlacement::centred, 1.0f);

    g.setColour (juce::Colour (textColour));
    g.drawText (r.text, height + 20, 0, width - height - 20, height, juce::Justification::centredLeft, true);
}

void PresetManager::resized()
{
    const int h = getHeight();
    // Both buttons take the width of the save button's text at 12 points, so "New category" gets
    // the same width.
    const int w = (int) std::ceil (juce::Font (12.0f).getStringWidthFloat (saveButton.getButtonText()));

    // The list fills everything except a 20-pixel strip at the bottom, where the two buttons sit 3
    // pixels apart.
    list.setBounds (0, 0, getWidth(), h - 20);
    saveButton.setBounds (0, h - 20, w, 20);
    categoryButton.setBounds (w + 3, h - 20, w, 20);
}

} // namespace varnibox
