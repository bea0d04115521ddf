#include "outofprocess/scan/CustomPluginScanner.h"

#include "engine/ProcessStores.h"

namespace varnibox
{

CustomPluginScanner::Options CustomPluginScanner::Options::defaults()
{
    Options o;
    o.log = [] (const juce::String&) {};
    o.showMessage = [] (const juce::String&, const juce::String&) {};
    o.askLongScanQuestion = [] (std::function<void (int)>) {};
    o.millisecondCounter = [] { return juce::Time::getApproximateMillisecondCounter(); };
    o.workerProgram = workerProgramFile();
    return o;
}

CustomPluginScanner::CustomPluginScanner() : CustomPluginScanner (Options::defaults()) {}

CustomPluginScanner::CustomPluginScanner (Options o) : options (std::move (o))
{
    if ((subscribedSettings = ProcessStores::settings()) != nullptr)
        subscribedSettings->addChangeListener (this);

    readScanMode();
}

CustomPluginScanner::~CustomPluginScanner()
{
    if (subscribedSettings != nullptr)
        subscribedSettings->removeChangeListener (this);
}

bool CustomPluginScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                              juce::OwnedArray<juce::PluginDescription>& result,
                                              const juce::String& fileOrIdentifier)
{
    if (format.getName() == "Internal")
        return false;

    format.findAllTypesForFile (result, fileOrIdentifier);
    return true;
}

void CustomPluginScanner::scanFinished() {}

juce::File CustomPluginScanner::workerProgramFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
               .getChildFile ("VELK").getChildFile ("Probehand64");
}

void CustomPluginScanner::changeListenerCallback (juce::ChangeBroadcaster*)
{
    readScanMode();
}

void CustomPluginScanner::readScanMode()
{
    if (subscribedSettings != nullptr)
        scanInProcess = subscribedSettings->getIntValue (scanModeKey, 0) == 0;
}

} // namespace varnibox
