/*
 * Runs one folder scan for the list component. Scanner moves from the folder dialog through the
 * broad-folder question to beginScan. From there ScanJob instances on a pool drive one shared
 * PluginDirectoryScanner into the private scanList, whose ResultRecorder collects, under a lock,
 * every description found and every file that failed. Each timer tick on the message thread drains
 * those results into the owner's list, and endScan finally hands the failed files to
 * owner.scanComplete. With zero threads there is no pool, and the timer itself scans one file per
 * tick.
 */
#include "ui/library/CustomPluginListScanner.h"

#include "base/StoreFile.h"

namespace varnibox
{

//==============================================================================
/** Passes each file to the real custom scanner (or lets the format inspect it here) and
    keeps what it gave for the message thread. */
class CustomPluginListComponent::Scanner::ResultRecorder : public juce::KnownPluginList::CustomScanner
{
public:
    // A null inner scanner means the format inspects each file in this process.
    explicit ResultRecorder (std::unique_ptr<juce::KnownPluginList::CustomScanner> s) : inner (std::move (s)) {}

    bool findPluginTypesFor (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier) override
    {
        // Without an inner scanner a file always counts as inspected, so only the inner scanner's
        // false records a failure here.
        bool inspected = true;
        if (inner != nullptr)
            inspected = inner->findPluginTypesFor (format, result, fileOrIdentifier);
        else
            format.findAllTypesForFile (result, fileOrIdentifier);

        // Pool threads add here while take() drains on the message thread, so both sides hold the
        // same lock.
        const juce::ScopedLock sl (lock);
        for (auto* d : result)
            if (d != nullptr)
                found.add (*d);
        if (! inspected)
            failed.addIfNotAlreadyThere (fileOrIdentifier);
        return inspected;
    }

    void scanFinished() override
    {
        if (inner != nullptr)
            inner->scanFinished();
    }

    // swapWith leaves the recorder's arrays holding what the caller passed in, empty from
    // moveResultsToList, so each result is handed over once: three descriptions found between two
    // ticks reach the real list on the first tick and never again.
    void take (juce::Array<juce::PluginDescription>& types, juce::StringArray& failedFiles)
    {
        const juce::ScopedLock sl (lock);
        types.swapWith (found);
        failedFiles.swapWith (failed);
    }

private:
    std::unique_ptr<juce::KnownPluginList::CustomScanner> inner;
    juce::CriticalSection lock;
    juce::Array<juce::PluginDescription> found;
    juce::StringArray failed;
};

//==============================================================================
class CustomPluginListComponent::Scanner::ScanJob : public juce::ThreadPoolJob
{
public:
    // The job keeps a reference, so the Scanner must outlive it; stopJobs waits for the pool
    // before anything is destroyed.
    explicit ScanJob (Scanner& s) : juce::ThreadPoolJob ("pluginscan"), scanner (s) {}

    JobStatus runJob() override
    {
        auto& directory = *scanner.directoryScanner;
        do
        {
            scanner.setPluginBeingScanned (directory.getNextPluginFileThatWillBeScanned());

            juce::String name;
            // scanNextFile(true, ...) skips files already in scanList, which is why beginScan
            // copies the known plug-ins into it.
            const bool more = directory.scanNextFile (true, name);
            // The atomic progress is read by the timer; the job never touches the progress window.
            scanner.progress = (double) directory.getProgress();

            if (! more)
            {
                // The next timer tick sees this flag and ends the scan on the message thread.
                scanner.finished = true;
                break;
            }
        }
        while (! shouldExit());

        // Reported as finished on an exit request too, so the pool does not run the job again.
        return jobHasFinished;
    }

private:
    Scanner& scanner;
};

//==============================================================================
CustomPluginListComponent::Scanner::Scanner (CustomPluginListComponent& o, juce::AudioPluginFormat& format,
                                             juce::PropertiesFile* properties, bool async, int threads,
                                             std::optional<juce::FileSearchPath> folders)
    : owner (o),
      formatToScan (format),
      propertiesToUse (properties),
      chosenFolders (std::move (folders)),
      progressWindow ("Scanning for plug-ins...", "Searching for all possible plug-in files...",
                      juce::MessageBoxIconType::NoIcon),
      numThreads (threads),
      allowAsync (async)
{
}

// The timer stops first so no tick runs during destruction, and the jobs stop before scanList
// takes the custom scanner with it. Clearing masterReference makes every pending dialog callback
// find a null weak reference.
CustomPluginListComponent::Scanner::~Scanner()
{
    stopTimer();
    stopJobs();
    if (! ended)
        endScan();
    masterReference.clear();
}

void CustomPluginListComponent::Scanner::start()
{
    // Chosen folders skip the dialog but still get the broad-folder question.
    if (chosenFolders.has_value())
    {
        pathList.setPath (*chosenFolders);
        confirmUnusualFolders();
        return;
    }

    auto path = formatToScan.getDefaultLocationsToSearch();
    if (path.getNumPaths() == 0)
    {
        // A format with no default locations is scanned at once with an empty pathList.
        beginScan();
        return;
    }

    if (propertiesToUse != nullptr)
        path = loadScanPath (*propertiesToUse, formatToScan);

    pathList.setSize (500, 300);
    pathList.setPath (path);
    pathChooserWindow.addCustomComponent (&pathList);

    // JUCE's own "+" opens its folder chooser as a window of its own, which the window
    // manager, or JUCE handing the focus back after the chooser's path list closes, puts
    // behind this dialog. Ours opens inside the dialog, above everything in it.
    for (auto* child : pathList.getChildren())
        if (auto* button = dynamic_cast<juce::Button*> (child); button != nullptr && button->getButtonText() == "+")
            button->onClick = [this] { chooseFolderToAdd(); };

    // Scan (or Return) yields 1 and Cancel (or Escape) 0; the callback maps these to
    // confirmUnusualFolders or endScan.
    pathChooserWindow.addButton ("Scan", 1, juce::KeyPress (juce::KeyPress::returnKey));
    pathChooserWindow.addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    // false keeps the window alive after dismissal, since it is a member of this object.
    pathChooserWindow.enterModalState (true, juce::ModalCallbackFunction::create (
        [weak = juce::WeakReference<Scanner> (this)] (int result)
        {
            if (weak == nullptr)
                return;
            if (result == 1)
                weak->confirmUnusualFolders();
            else
                weak->endScan();
        }), false);
}

void CustomPluginListComponent::Scanner::chooseFolderToAdd()
{
    const auto path = pathList.getPath();
    // The chooser starts at the first listed folder, or at the working directory when the list is
    // empty.
    const auto start = path.getNumPaths() > 0 ? path[0] : juce::File::getCurrentWorkingDirectory();

    // Kept as a member so the asynchronous chooser lives until its callback runs.
    folderChooser = std::make_unique<juce::FileChooser> ("Add a folder...", start, "*", false, false, &pathChooserWindow);
    folderChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                                [weak = juce::WeakReference<Scanner> (this)] (const juce::FileChooser& chooser)
                                {
                                    // An empty File means the chooser was cancelled.
                                    if (weak == nullptr || chooser.getResult() == juce::File())
                                        return;

                                    // Where JUCE's "+" puts it: before the selected folder, else at the end.
                                    int row = -1;
                                    // With no row selected the row stays -1, which appends. With
                                    // A, B, C listed and B (row 1) selected, the new folder lands
                                    // at index 1, before B.
                                    for (auto* child : weak->pathList.getChildren())
                                        if (auto* rows = dynamic_cast<juce::ListBox*> (child))
                                            row = rows->getSelectedRow();

                                    auto folders = weak->pathList.getPath();
                                    folders.add (chooser.getResult(), row);
                                    weak->pathList.setPath (folders);
                                });

    // It opens at its own default size, which the dialog may be too small for.
    for (auto* child : pathChooserWindow.getChildren())
        if (auto* box = dynamic_cast<juce::FileChooserDialogBox*> (child))
            box->setBounds (pathChooserWindow.getLocalBounds());
}

// Only the first broad folder is asked about, and its answer decides the whole list. With
// [~/plugins, /] the question names "/", and Scan then scans both.
void CustomPluginListComponent::Scanner::confirmUnusualFolders()
{
    const auto path = pathList.getPath();
    for (int i = 0; i < path.getNumPaths(); ++i)
    {
        const auto folder = path[i];
        if (! isUnusualFolder (folder))
            continue;

        owner.askUser ({ juce::MessageBoxIconType::WarningIcon, "Plugin Scanning",
                         "If you choose to scan folders that contain non-plugin files, then scanning may take a long time, "
                         "and can cause crashes when attempting to load unsuitable files.\r\n"
                         "Are you sure you want to scan the folder \"" + folder.getFullPathName() + "\"?",
                         "Scan", "Cancel" },
                       [weak = juce::WeakReference<Scanner> (this)] (int answer)
                       {
                           if (weak == nullptr)
                               return;
                           if (answer == 1)
                               weak->beginScan();
                           else
                               weak->endScan();
                       });
        return;
    }

    beginScan();
}

void CustomPluginListComponent::Scanner::beginScan()
{
    pathChooserWindow.setVisible (false);

    // Files that failed before get another chance; plug-ins that crashed an in-process scan
    // stay out for this scan as well.
    auto& list = owner.list;
    // Files that failed before are cleared, then those from the dead-man's-pedal file are put
    // back.
    list.clearBlacklistedFiles();
    juce::PluginDirectoryScanner::applyBlacklistingsFromDeadMansPedal (list, owner.deadMansPedalFile);

    // The pool threads touch only this copy, never the owner's list.
    scanList = std::make_unique<juce::KnownPluginList>();
    const auto known = list.getTypes();
    for (int i = known.size(); --i >= 0;)
        scanList->addType (known.getReference (i));

    // The raw recorder pointer stays valid only while scanList owns the recorder; endScan clears
    // it together with scanList.
    auto recording = std::make_unique<ResultRecorder> (owner.makeCustomScanner());
    recorder = recording.get();
    scanList->setCustomScanner (std::move (recording));

    // The true argument searches the folders recursively.
    directoryScanner = std::make_unique<juce::PluginDirectoryScanner> (*scanList, formatToScan, pathList.getPath(), true,
                                                                        owner.deadMansPedalFile, allowAsync);

    if (propertiesToUse != nullptr)
    {
        // The path is saved before any file is inspected.
        storeScanPath (*propertiesToUse, formatToScan, pathList.getPath());

        // The settings store checks its file before it writes; PropertiesFile's own save would not.
        if (auto* store = dynamic_cast<StoreFile*> (propertiesToUse))
            store->saveIfNeeded();
        else
            propertiesToUse->saveIfNeeded();
    }

    // Cancel only sets finished, so a cancelled scan ends through the same timer path as a
    // completed one.
    progressWindow.addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    progressWindow.addProgressBarComponent (shownProgress);
    progressWindow.enterModalState (true, juce::ModalCallbackFunction::create (
        [weak = juce::WeakReference<Scanner> (this)] (int)
        {
            if (weak != nullptr)
                weak->finished = true;
        }), false);

    // With zero threads no pool exists, and timerCallback scans on the message thread.
    if (numThreads > 0)
    {
        pool = std::make_unique<juce::ThreadPool> (numThreads);
        for (int i = 0; i < numThreads; ++i)
            pool->addJob (new ScanJob (*this), true);
    }

    startTimer (timerPeriodMs);
}

void CustomPluginListComponent::Scanner::setPluginBeingScanned (const juce::String& name)
{
    const juce::ScopedLock sl (nameLock);
    pluginBeingScanned = name;
}

// Each tick scans one file when there is no pool, drains results, updates the bar, and then either
// ends the scan or shows the name being tested.
void CustomPluginListComponent::Scanner::timerCallback()
{
    if (pool == nullptr && directoryScanner != nullptr && ! finished)
    {
        setPluginBeingScanned (directoryScanner->getNextPluginFileThatWillBeScanned());
        juce::String name;
        if (! directoryScanner->scanNextFile (true, name))
            finished = true;
        progress = (double) directoryScanner->getProgress();
    }

    moveResultsToList();
    // The bar reads a plain double, so the atomic value is copied into shownProgress here.
    shownProgress = progress;

    if (finished)
    {
        endScan();      // this object is gone when it returns
        return;
    }

    juce::String name;
    {
        // The name is copied under the lock so setMessage runs without holding it.
        const juce::ScopedLock sl (nameLock);
        name = pluginBeingScanned;
    }
    progressWindow.setMessage ("Testing:\n\n" + name);
}

void CustomPluginListComponent::Scanner::moveResultsToList()
{
    // recorder is null before beginScan and after endScan, so a tick or an end outside a running
    // scan moves nothing.
    if (recorder == nullptr)
        return;

    juce::Array<juce::PluginDescription> types;
    juce::StringArray failedFiles;
    recorder->take (types, failedFiles);

    for (auto& d : types)
        owner.list.addType (d);
    for (auto& file : failedFiles)
        owner.list.addToBlacklist (file);
}

void CustomPluginListComponent::Scanner::stopJobs()
{
    // The pool thread may be inside the custom scanner; it must have left before that goes.
    if (pool != nullptr)
    {
        // Running jobs are asked to exit and finish their current file; the wait lasts up to
        // stopTimeoutMs (60 s).
        pool->removeAllJobs (true, stopTimeoutMs);
        pool.reset();
    }
}

// Reachable from the timer, from either dialog's cancel and from the destructor; ended makes every
// call after the first a no-op.
void CustomPluginListComponent::Scanner::endScan()
{
    if (ended)
        return;
    ended = true;

    stopTimer();
    stopJobs();
    // One last drain after the jobs have stopped picks up what the final files gave.
    moveResultsToList();

    juce::StringArray failedFiles;
    // directoryScanner is null when the scan ended before beginScan, so the dead-man's-pedal file
    // is kept and the failed list stays empty.
    const bool scanned = directoryScanner != nullptr;
    if (scanned)
        failedFiles = directoryScanner->getFailedFiles();

    directoryScanner.reset();       // tells the custom scanner that the scan is over
    recorder = nullptr;
    scanList.reset();

    // The crashed plug-ins recorded before this scan have now been skipped by it.
    if (scanned)
        owner.deadMansPedalFile.deleteFile();

    pathChooserWindow.setVisible (false);
    progressWindow.setVisible (false);

    owner.scanComplete (this, failedFiles);
}

} // namespace varnibox
