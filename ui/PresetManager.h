#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace varnibox
{

class QuadrixFilter;

/** The "User presets" tab: the processor's presets sorted into categories, loaded with one
    click, and renamed, resaved, deleted or re-categorised from a right-click menu; below the
    list, "Save new preset" and "New category".

    The list shows the processor's own copy of the presets (PresetsStore), the copy every
    operation acts on, so a row always names a preset the operations can find. Its rows are
    kept in a small cache rebuilt only when that copy changes (the store's change message),
    not parsed again for every paint.

    A menu or dialog may outlive the view (the host closes the editor whenever it likes):
    each completion holds a SafePointer to the view and the preset's name as it was when
    the user clicked, so it does nothing after the view is gone and never acts on whatever
    row sits at that place later.

    Threads: message thread only.
*/
class PresetManager : public juce::Component,
                      public juce::Button::Listener,
                      public juce::ChangeListener
{
public:
    explicit PresetManager (QuadrixFilter&);
    ~PresetManager() override;

    //==============================================================================
    /** Restores the first preset of that name: network, oversampling factors and filter
        kinds, tempo ratio; mappings and fixed latency stay. False (nothing changed) when no
        preset has that name. */
    bool loadPreset (const juce::String& presetName);

    /** One row of the list. */
    struct Row
    {
        enum class Kind { category, back, preset };
        Kind kind = Kind::preset;
        juce::String text;      // a category's name, the back row's text, or a preset's name
    };

    int getNumRows() const noexcept                         { return (int) rows.size(); }
    /** The row, or an empty preset row past the end. */
    Row getRow (int index) const;
    /** The categories, in case-sensitive order; those that only a "New category" made
        in this view are included. */
    const juce::StringArray& getCategories() const noexcept { return categories; }
    const juce::String& getCurrentCategory() const noexcept { return currentCategory; }

    /** Opens a category (an empty one: the top level). */
    void showCategory (const juce::String& category);

    //==============================================================================
    // What the menus, buttons and dialogs end in.

    enum MenuItem { renameItem = 1, resaveItem, deleteItem, noCategoryItem, firstCategoryItem };

    /** The right-click menu of a preset row. */
    juce::PopupMenu createPresetMenu() const;

    /** Carries out a menu choice for the preset named `presetName` at the click. */
    void handlePresetMenuResult (int result, const juce::String& presetName);

    /** Renames; a refused name leaves everything as it was and the Result says why. */
    juce::Result renamePreset (const juce::String& oldName, const juce::String& newName);

    /** Adds the present state as a new preset, in the category being shown. */
    juce::Result saveNewPreset (const juce::String& name);

    /** Starts a category and shows it. It is held by this view until a preset is saved into
        it; an empty name, or one only of blanks, is refused. */
    juce::Result startCategory (const juce::String& name);

    /** The dialogs the buttons and the menu open (one at a time; a new one replaces the
        old). The view owns them, so they close with it. */
    void showRenameDialog (const juce::String& presetName);
    void showSaveDialog();
    void showCategoryDialog();
    juce::AlertWindow* getOpenDialog() const noexcept        { return dialog.get(); }

    /** Says why an action was refused, in a message box. */
    static void showRefusal (const juce::String& title, const juce::Result&);
    /** Says so when the presets store cannot be written to (an operation was refused for that). */
    void showRefusalIfUnwritable (const juce::String& title);

    juce::ListBox& getListBox() noexcept                     { return list; }
    juce::TextButton& getSaveButton() noexcept               { return saveButton; }
    juce::TextButton& getCategoryButton() noexcept           { return categoryButton; }

    //==============================================================================
    void resized() override;
    void buttonClicked (juce::Button*) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    static constexpr juce::uint32 listColour = 0xff555555;
    static constexpr juce::uint32 selectedRowColour = 0xff00008b;
    static constexpr juce::uint32 textColour = 0xffd3d3d3;

private:
    class Model;

    void rebuildRows();
    void rowClicked (int row, const juce::MouseEvent&);
    void paintRow (int row, juce::Graphics&, int width, int height, bool selected);

    using DialogDone = std::function<void (PresetManager&, const juce::String& text)>;
    void showNameDialog (const juce::String& title, const juce::String& message, DialogDone);

    QuadrixFilter& processor;
    std::unique_ptr<Model> model;
    juce::ListBox list;
    juce::TextButton saveButton { "Save new preset" }, categoryButton { "New category" };
    std::unique_ptr<juce::Drawable> folderIcon;
    std::unique_ptr<juce::AlertWindow> dialog;

    std::vector<Row> rows;
    juce::StringArray categories, startedCategories;
    juce::String currentCategory;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetManager)
};

} // namespace varnibox
