#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace varnibox
{

class LiveUpdateLabel;

/** The "Plugin library" tab: the processor's known-plug-in list as a table (Name,
    Manufacturer, Type) with a search field, header sorting that the settings store keeps
    ("sortColumn", "sortForwards"), an "Options..." menu (clear, remove, show the folder,
    remove vanished plug-ins, scan a format), drags of a plug-in description towards the
    matrix, and plug-in files dropped from outside scanned into the list.

    The table always follows the real list: while a search is active it shows the real
    list's plug-ins that match, rebuilt whenever the real list changes.

    A folder scan (scanFormat) inspects files on one pool thread into a private copy of the
    list; what it finds and the files that fail reach the real list on the message thread,
    so the real list and its blacklist are only ever touched there.  [[ message_thread ]]
*/
class CustomPluginListComponent : public juce::Component,
                                  public juce::FileDragAndDropTarget,
                                  public juce::ChangeListener,
                                  public juce::Button::Listener,
                                  public juce::TextEditor::Listener,
                                  public juce::Label::Listener
{
public:
    /** `deadMansPedalFile` is JUCE's record of plug-ins that crashed an in-process scan; its
        entries are blacklisted now and again by the next folder scan, which then deletes
        it. `propertiesToUse` is the user settings file and must not be null. */
    CustomPluginListComponent (juce::AudioPluginFormatManager&, juce::KnownPluginList&,
                               const juce::File& deadMansPedalFile, juce::PropertiesFile* propertiesToUse,
                               bool allowAsync);
    ~CustomPluginListComponent() override;

    //==============================================================================
    /** A yes/no question with the answer 1 for the first button, 0 otherwise. */
    struct Question
    {
        juce::MessageBoxIconType icon;
        juce::String title, message, yesButton, noButton;
    };
    using AskUser = std::function<void (const Question&, std::function<void (int)> answer)>;

    /** Replaces the asynchronous OK/Cancel boxes (tests answer them). */
    void setAskUser (AskUser);

    /** Makes the custom scanner each folder scan uses; by default the background scanner,
        starting with the worker. Null from the factory: inspection in this process. */
    using ScannerFactory = std::function<std::unique_ptr<juce::KnownPluginList::CustomScanner>()>;
    void setScannerFactory (ScannerFactory);

    /** Opens a folder for the user; by default xdg-open with the folder as its one
        argument, no shell involved. Returns whether it could be started. */
    using FolderOpener = std::function<bool (const juce::File& folder)>;
    void setFolderOpener (FolderOpener);

    //==============================================================================
    /** The options menu as it would open now. */
    juce::PopupMenu createOptionsMenu() const;
    void optionsMenuResult (int menuItemId);

    void removeSelectedFromList();
    bool canRevealSelectedFolder() const;
    void revealSelectedFolder();
    void removeVanishedPlugins();

    /** Starts a folder scan of a format: the folder dialog, then the scan with its progress
        window. A scan in progress is ended first. */
    void scanFormat (juce::AudioPluginFormat&);

    /** As scanFormat, with the folders already chosen (no folder dialog). */
    void scanFolders (juce::AudioPluginFormat&, const juce::FileSearchPath& folders);

    bool isScanning() const noexcept                         { return currentScanner != nullptr; }

    static juce::FileSearchPath loadScanPath (juce::PropertiesFile&, juce::AudioPluginFormat&);
    static void storeScanPath (juce::PropertiesFile&, juce::AudioPluginFormat&, const juce::FileSearchPath&);

    /** A folder too broad to scan without asking: a file-system root, or a folder that is or
        holds the applications, home, documents, desktop, temporary, music, movies or
        pictures folder. */
    static bool isUnusualFolder (const juce::File&);

    //==============================================================================
    /** The text a cell shows: format names of bridged formats and of instruments are
        relabelled ("BridgedVST3" -> "VST3(32)" in a 64-bit build); any other text is kept. */
    static juce::String cellLabel (const juce::String& text, bool isInstrument, bool sixtyFourBitBuild);

    /** The description a drag carries: a var holding JUCE's binary XML chunk of the
        "PLUGIN" element. */
    static juce::var dragDescriptionFor (const juce::PluginDescription&);

    /** Whether a drag from the table starts: the press (in the table's coordinates) lies in
        the table but not on its vertical scroll bar, it moved at least 10 px (rounded), the
        clicked row exists, and a container without an active drag exists. */
    static bool shouldStartDrag (juce::Rectangle<int> tableBounds, juce::Rectangle<int> scrollBarBounds,
                                 juce::Point<int> mouseDownInTable, float distanceMoved,
                                 int clickedRow, int numRows, bool haveContainer, bool containerIsDragging);

    /** The table, for tests and the editor's layout. */
    juce::TableListBox& getTable() noexcept                  { return table; }
    juce::Label& getSearchLabel() noexcept;

    /** The plug-ins the table shows, in its order. */
    juce::Array<juce::PluginDescription> getShownTypes() const;

    //==============================================================================
    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDrag (const juce::MouseEvent&) override;
    bool isInterestedInFileDrag (const juce::StringArray&) override     { return true; }
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    static constexpr const char* sortColumnKey = "sortColumn";
    static constexpr const char* sortForwardsKey = "sortForwards";
    static constexpr const char* scanPathKeyPrefix = "lastPluginScanPath_";

    enum ColumnId { nameColumn = 1, typeColumn = 2, categoryColumn = 3, manufacturerColumn = 4 };

    class Scanner;

private:
    class TableModel;
    friend class TableModel;

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void buttonClicked (juce::Button*) override;
    void textEditorTextChanged (juce::TextEditor&) override;
    void textEditorFocusLost (juce::TextEditor&) override;
    void labelTextChanged (juce::Label*) override;

    void refreshTable();
    void setTableModel (std::unique_ptr<TableModel>);
    void applySearch();
    void rebuildFilteredList();
    void scanComplete (Scanner*, const juce::StringArray& failedFiles);
    void startScanner (std::unique_ptr<Scanner>);
    std::unique_ptr<juce::KnownPluginList::CustomScanner> makeCustomScanner() const;

    juce::AudioPluginFormatManager& formatManager;
    juce::KnownPluginList& list;
    juce::KnownPluginList filteredList;
    const juce::File deadMansPedalFile;
    juce::TableListBox table;
    juce::TextButton optionsButton { "Options..." };
    std::unique_ptr<LiveUpdateLabel> searchLabel;
    juce::PropertiesFile* const propertiesToUse;
    const bool allowAsync;
    const int numThreads;
    int lastClickedRow = -1;
    juce::String searchText;       // what the search field asks for; empty: no search
    std::unique_ptr<TableModel> tableModel;
    std::unique_ptr<Scanner> currentScanner;

    AskUser askUser;
    ScannerFactory scannerFactory;
    FolderOpener folderOpener;
    std::vector<std::unique_ptr<juce::ChildProcess>> openers;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomPluginListComponent)
};

} // namespace varnibox
