/*
 * Shows a plug-in list in a sortable table with a search label under it, an options menu for list
 * upkeep and scans, dragging a plug-in out as packed XML, and scanning files dropped on it.
 * TableModel paints from its own copy of a shown list: the real list when the search is empty,
 * otherwise filteredList, rebuilt from the real list on each keystroke and on each change
 * broadcast of the real list. A search swaps in a new TableModel, detaching the old one from the
 * table first. The header's sort is restored from the properties file when built and saved back on
 * destruction. At most one Scanner is held in currentScanner: each new scan releases the old one
 * first, and scanComplete releases only the current one.
 */
#include "ui/library/CustomPluginListComponent.h"

#include "ui/library/CustomPluginListScanner.h"
#include "outofprocess/scan/CustomPluginScanner.h"
#include "ui/LiveUpdateLabel.h"

namespace varnibox
{

namespace
{

const juce::Colour backgroundColour (0xff555555);
const juce::Colour textColour (0xffd3d3d3);
const juce::Colour selectedCellColour (0xffffa500);
const juce::Colour hintColour (0xffadd8e6);
// This prompt is the label's own text, not a hint drawn over it; the focus and label callbacks
// below put it back whenever the text is left empty.
const juce::String searchPrompt ("Search...");

// Pixel heights; cell text is drawn at 0.8 of the row height, so 13 gives a 10.4 font.
constexpr int rowHeight = 13;
constexpr int headerHeight = 15;

// The category column and any unknown id give empty text, which paintCell treats as a cell to
// leave unpainted.
juce::String cellText (const juce::PluginDescription& d, int columnId)
{
    switch (columnId)
    {
        case CustomPluginListComponent::nameColumn:         return d.name;
        case CustomPluginListComponent::manufacturerColumn: return d.manufacturerName;
        case CustomPluginListComponent::typeColumn:         return d.pluginFormatName;
        default:                                            return {};
    }
}

// Returns false for ids with no sort method, such as 0, the default stored sort column, in which
// case sortOrderChanged leaves the list's order untouched.
bool sortMethodFor (int columnId, juce::KnownPluginList::SortMethod& method)
{
    switch (columnId)
    {
        case CustomPluginListComponent::nameColumn:         method = juce::KnownPluginList::sortAlphabetically; return true;
        case CustomPluginListComponent::typeColumn:         method = juce::KnownPluginList::sortByFormat; return true;
        case CustomPluginListComponent::categoryColumn:     method = juce::KnownPluginList::sortByCategory; return true;
        case CustomPluginListComponent::manufacturerColumn: method = juce::KnownPluginList::sortByManufacturer; return true;
        default:                                            return false;
    }
}

// Case-insensitive substring match on name or manufacturer; callers pass it only non-empty search
// text.
bool matchesSearch (const juce::PluginDescription& d, const juce::String& s)
{
    return d.name.indexOfIgnoreCase (s) >= 0 || d.manufacturerName.indexOfIgnoreCase (s) >= 0;
}

} // namespace

//==============================================================================
class CustomPluginListComponent::TableModel : public juce::TableListBoxModel
{
public:
    // The snapshot is taken at once, so the row count is valid from the first paint.
    TableModel (CustomPluginListComponent& o, juce::KnownPluginList& l) : owner (o), shownList (l) { refresh(); }

    /** Rows are read from a copy taken here, not from the list per painted cell. */
    void refresh()                        { rows = shownList.getTypes(); }

    // Counted from the copy, so it agrees with paintCell even after the list changes, until the
    // next refresh.
    int getNumRows() override             { return rows.size(); }

    // Unselected rows keep the table's background; paintCell fills each cell it draws.
    void paintRowBackground (juce::Graphics& g, int, int, int, bool rowIsSelected) override
    {
        if (rowIsSelected)
            g.fillAll (owner.findColour (juce::TextEditor::highlightColourId));
    }

    void paintCell (juce::Graphics& g, int row, int columnId, int width, int height, bool rowIsSelected) override
    {
        // The table can ask for a row past the copy before updateContent has run; such a cell is
        // skipped.
        if (! juce::isPositiveAndBelow (row, rows.size()))
            return;

        const auto& d = rows.getReference (row);
        // Pointer size picks the other bitness: on a 64-bit build sizeof (void*) is 8, so bridged
        // formats are tagged "(32)".
        const auto text = cellLabel (cellText (d, columnId), d.isInstrument, sizeof (void*) == 8);
        if (text.isEmpty())
            return;

        g.fillAll (rowIsSelected ? selectedCellColour : backgroundColour);
        g.setColour (textColour);
        g.setFont (juce::Font ((float) height * 0.8f, juce::Font::bold));
        // Text starts 4 px in and ends 2 px before the cell's edge, on one line, squeezed to as
        // little as 90% width before it is cut.
        g.drawFittedText (text, 4, 0, width - 6, height, juce::Justification::centredLeft, 1, 0.9f);
    }

    // mouseDrag drags this row, not the selection.
    void cellClicked (int row, int, const juce::MouseEvent&) override    { owner.lastClickedRow = row; }

    // Sorts whichever list is shown in place, then takes a fresh copy so the table's rows follow
    // the new order.
    void sortOrderChanged (int columnId, bool forwards) override
    {
        juce::KnownPluginList::SortMethod method;
        if (! sortMethodFor (columnId, method))
            return;

        shownList.sort (method, forwards);
        refresh();
        owner.table.updateContent();
        owner.table.repaint();
    }

    void deleteKeyPressed (int) override                                { owner.removeSelectedFromList(); }

    // shownList is either owner.list or owner.filteredList; removeSelectedFromList compares
    // addresses to tell which.
    CustomPluginListComponent& owner;
    juce::KnownPluginList& shownList;
    juce::Array<juce::PluginDescription> rows;
};

//==============================================================================
CustomPluginListComponent::CustomPluginListComponent (juce::AudioPluginFormatManager& manager, juce::KnownPluginList& listToShow,
                                                      const juce::File& pedal, juce::PropertiesFile* properties, bool async)
    : formatManager (manager),
      list (listToShow),
      deadMansPedalFile (pedal),
      propertiesToUse (properties),
      allowAsync (async),
      numThreads (async ? 1 : 0)
{
    // Only asserted; the rest of the code still checks for null so a release build goes on without
    // stored sort settings.
    jassert (propertiesToUse != nullptr);

    tableModel = std::make_unique<TableModel> (*this, list);

    auto& header = table.getHeader();
    const int flags = juce::TableHeaderComponent::defaultFlags;
    // Name spans 100 to 200 px and starts sorted forwards; Type is fixed at 50 px.
    header.addColumn ("Name", nameColumn, 100, 100, 200, flags | juce::TableHeaderComponent::sortedForwards);
    header.addColumn ("Manufacturer", manufacturerColumn, 100, 100, 200, flags);
    header.addColumn ("Type", typeColumn, 50, 50, 50, flags);

    table.setHeaderHeight (headerHeight);
    table.setRowHeight (rowHeight);
    table.setModel (tableModel.get());
    table.setMultipleSelectionEnabled (true);
    // Listening to the table's children too sends drags on its cells to this component's
    // mouseDrag.
    table.addMouseListener (this, true);
    table.setColour (juce::ListBox::backgroundColourId, backgroundColour);
    table.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xffc0c0c0));
    // Vertical scroll bar only; columns are never scrolled sideways.
    table.getViewport()->setScrollBarsShown (true, false);

    addAndMakeVisible (table);
    addAndMakeVisible (optionsButton);
    optionsButton.addListener (this);
    optionsButton.setTriggeredOnMouseDown (true);

    searchLabel = std::make_unique<LiveUpdateLabel> (this);
    searchLabel->setEditable (true, false, false);
    searchLabel->setText (searchPrompt, juce::dontSendNotification);
    for (auto id : { juce::Label::outlineColourId, juce::Label::textColourId, juce::Label::textWhenEditingColourId })
        searchLabel->setColour (id, textColour);
    searchLabel->addListener (this);
    addAndMakeVisible (*searchLabel);

    setSize (400, 600);

    // Listening starts before the first refresh so no change made after this point is missed.
    list.addChangeListener (this);
    refreshTable();

    // With no saved settings the column is 0, which has no sort method, so the list keeps its
    // order.
    header.setSortColumnId (propertiesToUse != nullptr ? propertiesToUse->getIntValue (sortColumnKey, 0) : 0,
                            propertiesToUse != nullptr && propertiesToUse->getBoolValue (sortForwardsKey, false));
    // Applies the restored sort through the model's sortOrderChanged.
    header.reSortTable();

    // The record stays until the next folder scan has skipped these files too.
    juce::PluginDirectoryScanner::applyBlacklistingsFromDeadMansPedal (list, deadMansPedalFile);

    // The default asks with an OK/Cancel box; JUCE passes 1 to the answer for OK and 0 otherwise.
    askUser = [this] (const Question& q, std::function<void (int)> answer)
    {
        juce::AlertWindow::showOkCancelBox (q.icon, q.title, q.message, q.yesButton, q.noButton, this,
                                            juce::ModalCallbackFunction::create (std::move (answer)));
    };

    // The default opener hands the folder to xdg-open and reports whether the process could be
    // started.
    folderOpener = [this] (const juce::File& folder)
    {
        // Reap the openers that have finished, so none stays behind as a zombie.
        openers.erase (std::remove_if (openers.begin(), openers.end(), [] (auto& p) { return ! p->isRunning(); }),
                       openers.end());

        // An argument list, not a command line: a folder name is never read by a shell.
        auto process = std::make_unique<juce::ChildProcess>();
        // Stream flags of 0: the opener's output is not read.
        if (! process->start (juce::StringArray { "xdg-open", folder.getFullPathName() }, 0))
            return false;
        // Kept so the child can be reaped on a later call once it has exited.
        openers.push_back (std::move (process));
        return true;
    };
}

// Saves the sort column and direction so the next instance restores them.
CustomPluginListComponent::~CustomPluginListComponent()
{
    auto& header = table.getHeader();
    if (propertiesToUse != nullptr)
    {
        propertiesToUse->setValue (sortColumnKey, header.getSortColumnId());
        propertiesToUse->setValue (sortForwardsKey, header.isSortedForwards());
    }

    optionsButton.removeListener (this);
    // Listeners go first so no broadcast or click reaches a half-destroyed component.
    list.removeChangeListener (this);

    // Released from currentScanner first, so the scan's own end finds nothing more to discard.
    auto scanner = std::move (currentScanner);
    scanner.reset();

    // Detached so the table never calls a model that is about to be destroyed.
    table.setModel (nullptr);
}

// These replace the defaults set in the constructor; an empty FolderOpener makes
// revealSelectedFolder do nothing.
void CustomPluginListComponent::setAskUser (AskUser a)                     { askUser = std::move (a); }
void CustomPluginListComponent::setScannerFactory (ScannerFactory f)       { scannerFactory = std::move (f); }
void CustomPluginListComponent::setFolderOpener (FolderOpener f)           { folderOpener = std::move (f); }

// searchLabel is created in the constructor, so it is never null here.
juce::Label& CustomPluginListComponent::getSearchLabel() noexcept           { return *searchLabel; }

// A copy of the rows as shown: filtered by the search and in the header's sort order.
juce::Array<juce::PluginDescription> CustomPluginListComponent::getShownTypes() const
{
    return tableModel->rows;
}

//==============================================================================
void CustomPluginListComponent::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);

    // The hint depends on the real list, so a search with no matches shows an empty table, not the
    // hint.
    if (list.getNumTypes() == 0)
    {
        g.setColour (hintColour);
        g.drawText ("Please scan plugins via the Option button", getLocalBounds(), juce::Justification::centred, true);
    }
}

// Lays out a bottom bar at most 24 px high: for a 600 px height the button sits at y 576 and the
// table gets 576 - 2 = 574 px; at a 10 px height the bar is 10 px and the table 0.
void CustomPluginListComponent::resized()
{
    const int w = getWidth(), h = getHeight();
    const int b = juce::jmin (24, h);

    optionsButton.setBounds (0, h - b, w, b);
    optionsButton.changeWidthToFitText (24);

    // 3 px gap after the button and 3 px margin at the right edge make up the 6.
    searchLabel->setBounds (optionsButton.getRight() + 3, optionsButton.getY(),
                            w - optionsButton.getWidth() - 6, optionsButton.getHeight());

    table.setBounds (0, 0, w, (h - b) - juce::jmin (2, h - b));
}

void CustomPluginListComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // Only the real list's broadcasts matter; filteredList is never listened to.
    if (source != &list)
        return;

    // A search shows the real list's matches, never a stale copy.
    if (searchText.isNotEmpty())
        rebuildFilteredList();

    // Re-sorts the shown list, since new or rescanned plug-ins arrive unsorted.
    table.getHeader().reSortTable();
    refreshTable();
}

// Visibility follows the real list, so an empty list hides the table and lets paint show the hint.
void CustomPluginListComponent::refreshTable()
{
    tableModel->refresh();

    if (list.getNumTypes() == 0)
    {
        table.setVisible (false);
    }
    else
    {
        table.setVisible (true);
        table.updateContent();
        table.repaint();
    }
    repaint();
}

// The table lets go of the old model before it is destroyed; the header's current sort is then
// applied to the new shown list.
void CustomPluginListComponent::setTableModel (std::unique_ptr<TableModel> model)
{
    table.setModel (nullptr);
    tableModel = std::move (model);
    table.setModel (tableModel.get());
    table.getHeader().reSortTable();
    table.updateContent();
    table.repaint();
}

//==============================================================================
void CustomPluginListComponent::textEditorTextChanged (juce::TextEditor& editor)
{
    // Each keystroke builds a new model and, when searching, a new filtered list.
    searchText = editor.getText();
    applySearch();
}

void CustomPluginListComponent::textEditorFocusLost (juce::TextEditor& editor)
{
    if (editor.getText().isEmpty())
        searchLabel->setText (searchPrompt, juce::dontSendNotification);
}

void CustomPluginListComponent::labelTextChanged (juce::Label* label)
{
    if (label == searchLabel.get() && label->getText().isEmpty())
        searchLabel->setText (searchPrompt, juce::dontSendNotification);
}

// An empty search shows the real list directly; otherwise the filtered list is rebuilt before a
// model is made over it.
void CustomPluginListComponent::applySearch()
{
    if (searchText.isEmpty())
    {
        setTableModel (std::make_unique<TableModel> (*this, list));
        return;
    }

    rebuildFilteredList();
    setTableModel (std::make_unique<TableModel> (*this, filteredList));
}

// The blacklist is copied along with the matching plug-ins.
void CustomPluginListComponent::rebuildFilteredList()
{
    filteredList.clear();
    filteredList.clearBlacklistedFiles();

    // addType puts each new plug-in first, so going backwards keeps the real list's order.
    const auto types = list.getTypes();
    for (int i = types.size(); --i >= 0;)
        if (matchesSearch (types.getReference (i), searchText))
            filteredList.addType (types.getReference (i));

    for (auto& file : list.getBlacklistedFiles())
        filteredList.addToBlacklist (file);

    // Called from changeListenerCallback, the current model already reads filteredList and needs
    // only a fresh copy; from applySearch the model is then replaced anyway.
    if (tableModel != nullptr)
        tableModel->refresh();
}

//==============================================================================
void CustomPluginListComponent::buttonClicked (juce::Button* button)
{
    if (button != &optionsButton)
        return;

    // The menu answers asynchronously; the SafePointer drops a result that arrives after this
    // component is gone.
    createOptionsMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&optionsButton),
                                       [safe = juce::Component::SafePointer<CustomPluginListComponent> (this)] (int result)
                                       {
                                           if (safe != nullptr)
                                               safe->optionsMenuResult (result);
                                       });
}

// Ids 1 to 4 are fixed actions; a format at index i gets 10 + i, so the third format scans with id
// 12.
juce::PopupMenu CustomPluginListComponent::createOptionsMenu() const
{
    juce::PopupMenu menu;
    menu.addItem (1, "Clear list");
    // Enabled only with a selection; item 3 only when the selected plug-in's file exists.
    menu.addItem (2, "Remove selected plug-in from list", table.getNumSelectedRows() > 0);
    menu.addItem (3, "Show folder containing selected plug-in", canRevealSelectedFolder());
    menu.addItem (4, "Remove any plug-ins whose files no longer exist");
    menu.addSeparator();

    for (int i = 0; i < formatManager.getNumFormats(); ++i)
    {
        auto* format = formatManager.getFormat (i);
        if (format->canScanForPlugins())
            menu.addItem (10 + i, "Scan for new or updated " + format->getName() + " plug-ins");
    }
    return menu;
}

void CustomPluginListComponent::optionsMenuResult (int menuItemId)
{
    switch (menuItemId)
    {
        // 0 means the menu was dismissed.
        case 0: return;
        case 1:
            // A cleared list broadcasts its change, and changeListenerCallback then hides the
            // table.
            askUser ({ juce::MessageBoxIconType::WarningIcon, "Warning!",
                       "Do you really want to erase your whole plugin list?", "OK", "Cancel" },
                     [safe = juce::Component::SafePointer<CustomPluginListComponent> (this)] (int answer)
                     {
                         if (answer == 1 && safe != nullptr)
                             safe->list.clear();
                     });
            return;
        case 2: removeSelectedFromList(); return;
        case 3: revealSelectedFolder(); return;
        case 4: removeVanishedPlugins(); return;
        default: break;
    }

    // Id 12 gives format index 2; the id must also be 10 or more, so ids 5 to 9 scan nothing.
    if (auto* format = formatManager.getFormat (menuItemId - 10); format != nullptr && menuItemId >= 10)
        scanFormat (*format);
}

// Removes the selected rows from the real list and, during a search, from filteredList too,
// matching by description, not by index.
void CustomPluginListComponent::removeSelectedFromList()
{
    auto& shown = tableModel->shownList;
    // Taken by value so the loop reads a fixed snapshot, matching the table's row numbers.
    const auto rows = tableModel->rows;

    for (int row = rows.size(); --row >= 0;)
    {
        if (! table.isRowSelected (row))
            continue;

        const auto& d = rows.getReference (row);
        list.removeType (d);
        if (&shown != &list)
            shown.removeType (d);
    }

    table.deselectAllRows();
    tableModel->refresh();
    table.updateContent();
}

// Judged by the first selected row; an identifier that is not an absolute path, or a file that is
// gone, gives false.
bool CustomPluginListComponent::canRevealSelectedFolder() const
{
    const int row = table.getSelectedRow (0);
    if (! juce::isPositiveAndBelow (row, tableModel->rows.size()))
        return false;

    const auto& path = tableModel->rows.getReference (row).fileOrIdentifier;
    return juce::File::isAbsolutePath (path) && juce::File (path).exists();
}

void CustomPluginListComponent::revealSelectedFolder()
{
    if (! canRevealSelectedFolder())
        return;

    const juce::File file (tableModel->rows.getReference (table.getSelectedRow (0)).fileOrIdentifier);
    if (folderOpener)
        folderOpener (file.getParentDirectory());
}

// Walks a copy, so removing from the list cannot disturb the loop.
void CustomPluginListComponent::removeVanishedPlugins()
{
    const auto types = list.getTypes();
    for (int i = types.size(); --i >= 0;)
        if (! formatManager.doesPluginStillExist (types.getReference (i)))
            list.removeType (types.getReference (i));
}

//==============================================================================
juce::String CustomPluginListComponent::cellLabel (const juce::String& text, bool isInstrument, bool sixtyFourBitBuild)
{
    // Turns format names into short tags: on a 64-bit build "BridgedVST" for an instrument gives
    // "VSTi(32)", "AudioUnit" for an effect gives "AU". Every column's text passes through, so a
    // name equal to one of these is changed too.
    const juce::String other = sixtyFourBitBuild ? "(32)" : "(64)";
    const juce::String i = isInstrument ? "i" : "";

    if (text == "AudioUnit")   return "AU" + i;
    if (text == "BridgedAU")   return "AU" + i + other;
    if (text == "BridgedVST")  return "VST" + i + other;
    if (text == "BridgedVST3") return "VST3" + i + other;
    if (text == "VST" && isInstrument) return "VSTi";
    return text;
}

// The description's XML is packed in JUCE's binary form inside a MemoryBlock var; without XML the
// block is empty.
juce::var CustomPluginListComponent::dragDescriptionFor (const juce::PluginDescription& d)
{
    juce::MemoryBlock chunk;
    if (auto xml = d.createXml())
        juce::AudioProcessor::copyXmlToBinary (*xml, chunk);
    return juce::var (std::move (chunk));
}

// A drag needs a press inside the table but off its scroll bar, a move of at least 10 px after
// rounding (9.4 gives 9, so no drag), a valid clicked row, and a drag container not already
// dragging.
bool CustomPluginListComponent::shouldStartDrag (juce::Rectangle<int> tableBounds, juce::Rectangle<int> scrollBarBounds,
                                                 juce::Point<int> mouseDownInTable, float distanceMoved,
                                                 int clickedRow, int numRows, bool haveContainer, bool containerIsDragging)
{
    return tableBounds.contains (mouseDownInTable)
        && ! scrollBarBounds.contains (mouseDownInTable)
        && juce::roundToInt (distanceMoved) >= 10
        && juce::isPositiveAndBelow (clickedRow, numRows)
        && haveContainer && ! containerIsDragging;
}

void CustomPluginListComponent::mouseDrag (const juce::MouseEvent& event)
{
    // Events come from the table's children; judge the press where the table sees it.
    const auto e = event.getEventRelativeTo (&table);
    auto& scrollBar = table.getVerticalScrollBar();
    const auto scrollBarBounds = scrollBar.isShowing() ? table.getLocalArea (&scrollBar, scrollBar.getLocalBounds())
                                                       : juce::Rectangle<int>();
    auto* container = juce::DragAndDropContainer::findParentDragContainerFor (this);

    if (! shouldStartDrag (table.getLocalBounds(), scrollBarBounds, e.getMouseDownPosition(),
                           e.mouseDownPosition.getDistanceFrom (e.position), lastClickedRow, tableModel->rows.size(),
                           container != nullptr, container != nullptr && container->isDragAndDropActive()))
        return;

    // Sums the widths of the visible columns before Name to find its left edge.
    auto& header = table.getHeader();
    int x = header.getX();
    for (int i = 0; i < header.getNumColumns (true); ++i)
    {
        const int id = header.getColumnIdOfIndex (i, true);
        if (id == nameColumn)
            break;
        x += header.getColumnWidth (id);
    }
    const auto* viewport = table.getViewport();
    // Row 5 at 13 px under a 15 px header, scrolled 20 px, gives 65 + 15 - 20 = 60.
    const juce::Rectangle<int> cell (x, lastClickedRow * table.getRowHeight() + viewport->getY() - viewport->getViewPositionY(),
                                     header.getColumnWidth (nameColumn), table.getRowHeight());
    // Only the Name cell of the dragged row is captured, at scale 1.
    const auto image = table.createComponentSnapshot (cell, true, 1.0f);

    container->startDragging (dragDescriptionFor (tableModel->rows.getReference (lastClickedRow)), this,
                              juce::ScaledImage (image), false);
}

// Found plug-ins are added to the real list, whose broadcast refreshes the table; the returned
// descriptions are not needed.
void CustomPluginListComponent::filesDropped (const juce::StringArray& files, int, int)
{
    juce::OwnedArray<juce::PluginDescription> found;
    list.scanAndAddDragAndDroppedFiles (formatManager, files, found);
}

//==============================================================================
juce::FileSearchPath CustomPluginListComponent::loadScanPath (juce::PropertiesFile& properties, juce::AudioPluginFormat& format)
{
    // Each format's path is stored under the key prefix plus its name, falling back to the
    // format's default locations.
    const auto defaults = format.getDefaultLocationsToSearch().toString();
    return juce::FileSearchPath (properties.getValue (scanPathKeyPrefix + format.getName(), defaults));
}

void CustomPluginListComponent::storeScanPath (juce::PropertiesFile& properties, juce::AudioPluginFormat& format,
                                               const juce::FileSearchPath& path)
{
    properties.setValue (scanPathKeyPrefix + format.getName(), path.toString());
}

// True for a file system root, a special folder, or any folder containing one: /home is unusual
// when the home folder lies inside it.
bool CustomPluginListComponent::isUnusualFolder (const juce::File& folder)
{
    juce::Array<juce::File> roots;
    juce::File::findFileSystemRoots (roots);
    if (roots.contains (folder))
        return true;

    for (auto type : { juce::File::globalApplicationsDirectory, juce::File::userHomeDirectory,
                       juce::File::userDocumentsDirectory, juce::File::userDesktopDirectory, juce::File::tempDirectory,
                       juce::File::userMusicDirectory, juce::File::userMoviesDirectory, juce::File::userPicturesDirectory })
    {
        const auto location = juce::File::getSpecialLocation (type);
        if (folder == location || location.isAChildOf (folder))
            return true;
    }
    return false;
}

//==============================================================================
std::unique_ptr<juce::KnownPluginList::CustomScanner> CustomPluginListComponent::makeCustomScanner() const
{
    // A factory set with setScannerFactory takes precedence over the default scanner.
    if (scannerFactory)
        return scannerFactory();

    // Every scan begins with the worker; the settings broadcasts may switch it later.
    auto scanner = std::make_unique<CustomPluginScanner>();
    scanner->setScanInProcess (false);
    return scanner;
}

void CustomPluginListComponent::scanFormat (juce::AudioPluginFormat& format)
{
    // Ends any running scan before the new Scanner is built, so two never exist at once.
    startScanner (nullptr);
    startScanner (std::make_unique<Scanner> (*this, format, propertiesToUse, allowAsync, numThreads, std::nullopt));
}

void CustomPluginListComponent::scanFolders (juce::AudioPluginFormat& format, const juce::FileSearchPath& folders)
{
    startScanner (nullptr);
    startScanner (std::make_unique<Scanner> (*this, format, propertiesToUse, allowAsync, numThreads, folders));
}

void CustomPluginListComponent::startScanner (std::unique_ptr<Scanner> scanner)
{
    // The old one leaves currentScanner before it goes, so its end does not find itself there.
    auto old = std::move (currentScanner);
    old.reset();

    currentScanner = std::move (scanner);
    // A null scanner just leaves no scan running.
    if (currentScanner != nullptr)
        currentScanner->start();
}

// Ignores reports from a scanner that is no longer current; the current one leaves currentScanner
// before it is destroyed, as in startScanner.
void CustomPluginListComponent::scanComplete (Scanner* scanner, const juce::StringArray&)
{
    // Failed files are not reported; they stay on the blacklist until the next scan.
    if (scanner != nullptr && scanner == currentScanner.get())
    {
        auto finished = std::move (currentScanner);
        finished.reset();
    }
}

} // namespace varnibox
