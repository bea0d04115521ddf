#pragma once

#include "base/Edition.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace varnibox
{

/** Fills a processor's known-plug-in list at construction: from the settings store's
    "knownPlugins", or, while the store has none, from the list of the maker's other host
    product (a successful import is stored, so it runs once). Either way the list ends
    sorted by manufacturer with an empty blacklist, so every start retries files that failed
    to scan before.  [[ message_thread ]]
*/
class KnownPluginListLoader
{
public:
    struct WindowSize
    {
        int width = 1100;
        int height = 600;
    };

    /** The other product's list below the user's application-data folder. */
    static juce::File legacyFileFor (const Edition&);

    /** Restores or imports into `list`. `settings` may be null (no store: nothing is read
        or stored). The window size starts from `size` and is replaced only by an import. */
    static WindowSize restore (juce::KnownPluginList& list, juce::PropertiesFile* settings,
                               const juce::File& legacyFile, WindowSize size);

    static constexpr const char* knownPluginsKey = "knownPlugins";

private:
    static void tidy (juce::KnownPluginList&);
};

} // namespace varnibox
