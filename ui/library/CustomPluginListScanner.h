#pragma once

#include "ui/library/CustomPluginListComponent.h"

#include <atomic>
#include <optional>

namespace varnibox
{

/** One folder scan of one format, owned by the list component while it runs: the folder
    dialog, the question about folders that are too broad, then JUCE's directory scanner on
    a pool thread with a progress window. The pool thread scans into a private copy of the
    known-plug-in list, through a custom scanner that records what each file gave; a 20 ms
    timer on the message thread moves those results into the real list.

    It ends exactly once (endScan): the pool is stopped before the custom scanner goes, then
    the owner discards this object. Dialog answers that arrive after that do nothing.
    [[ message_thread ]], except ScanJob.
*/
class CustomPluginListComponent::Scanner : private juce::Timer
{
public:
    /** With `chosenFolders` the folder dialog is skipped. */
    Scanner (CustomPluginListComponent& owner, juce::AudioPluginFormat&, juce::PropertiesFile*, bool allowAsync,
             int numThreads, std::optional<juce::FileSearchPath> chosenFolders);
    ~Scanner() override;

    /** Shows the folder dialog or goes on at once; called once the owner holds this object. */
    void start();

    static constexpr int timerPeriodMs = 20;
    static constexpr int stopTimeoutMs = 60000;

private:
    class ScanJob;
    class ResultRecorder;

    void chooseFolderToAdd();
    void confirmUnusualFolders();
    void beginScan();
    void timerCallback() override;
    void moveResultsToList();
    void stopJobs();
    void endScan();
    void setPluginBeingScanned (const juce::String&);

    CustomPluginListComponent& owner;
    juce::AudioPluginFormat& formatToScan;
    juce::PropertiesFile* const propertiesToUse;
    std::optional<juce::FileSearchPath> chosenFolders;

    std::unique_ptr<juce::KnownPluginList> scanList;     // the pool thread's copy
    ResultRecorder* recorder = nullptr;                   // owned by scanList
    std::unique_ptr<juce::PluginDirectoryScanner> directoryScanner;

    juce::AlertWindow pathChooserWindow { "Select folders to scan...", "", juce::MessageBoxIconType::NoIcon };
    juce::AlertWindow progressWindow;
    juce::FileSearchPathListComponent pathList;
    std::unique_ptr<juce::FileChooser> folderChooser;    // "+": opens inside pathChooserWindow

    juce::CriticalSection nameLock;
    juce::String pluginBeingScanned;                     // under nameLock
    std::atomic<double> progress { 0.0 };               // written by the pool thread
    double shownProgress = 0.0;                          // the progress bar's copy, message thread

    const int numThreads;
    const bool allowAsync;
    std::atomic<bool> finished { false };
    bool ended = false;
    std::unique_ptr<juce::ThreadPool> pool;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Scanner)
    JUCE_DECLARE_NON_COPYABLE (Scanner)
};

} // namespace varnibox
