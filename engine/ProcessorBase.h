#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace varnibox
{

/** Mixed into every processor this system defines (the graph, the built-in nodes,
    the bridged plug-in instance, the processor the host loads), next to its JUCE
    processor base.

    JUCE's AudioProcessor has no notion of a maker; the VST2 wrapper, the plug-in
    descriptions and the bridge handshake all ask for one, so it lives here.
*/
class ProcessorBase
{
public:
    virtual ~ProcessorBase() = default;

    /** The maker's name, reported to hosts and stored in plug-in descriptions. */
    virtual juce::String getManufacturerName() const { return "VELK"; }
};

} // namespace varnibox
