// The entry point every deliverable's JUCE wrapper calls. Compiled once per
// deliverable, with VARNIBOX_INSTRUMENT_EDITION telling which edition it is.

#include "deliverables/Edition.h"
#include "engine/ProcessStores.h"
#include "engine/QuadrixFilter.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{

const varnibox::Edition& thisEdition()
{
   #if VARNIBOX_INSTRUMENT_EDITION
    return varnibox::Edition::instrument();
   #else
    return varnibox::Edition::effect();
   #endif
}

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    varnibox::ProcessStores::configureSettings (thisEdition());
    return new varnibox::QuadrixFilter (thisEdition());
}
