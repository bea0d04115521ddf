// libFuzzer target for the store files (settings, presets): whatever StoreFile's checks
// accept is then read by JUCE's PropertiesFile and written back, and its save parses every
// value once more; none of that may hang or read out of bounds. Seed: a store file as this
// program writes it.

#include "base/StoreFile.h"
#include "tests/fuzz/FuzzHome.h"

#include <cstdint>

namespace
{

class QuietLogger : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};

juce::PropertiesFile::Options storeOptions()
{
    juce::PropertiesFile::Options o;
    o.applicationName = "fuzzstore";
    o.filenameSuffix = "settings";
    o.folderName = ".config";
    o.millisecondsBeforeSaving = -1;
    return o;
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    varnibox::fuzz::startJuceInTemporaryHome();
    static QuietLogger quiet;          // a refusal is the expected outcome for most inputs
    juce::Logger::setCurrentLogger (&quiet);
    storeOptions().getDefaultFile().getParentDirectory().createDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto file = storeOptions().getDefaultFile();
    file.replaceWithData (data, size);

    auto store = varnibox::StoreFile::open (storeOptions());

    // The save is where JUCE parses each value again.
    if (! store->isRefused())
    {
        store->setValue ("fuzzed", (int) size);
        store->save();
    }

    return 0;
}
