// The entry point every deliverable's JUCE wrapper calls. Compiled once per
// deliverable, with VARNIBOX_INSTRUMENT_EDITION telling which edition it is.

#include "base/Edition.h"
#include "base/ProcessStores.h"
#include "processor/QuadrixFilter.h"
#include "ui/PluginWindow.h"
#include "ui/ScopedWindowManagerAtoms.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>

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

/** The standalone program's window is placed on the primary display as soon as this
    returns; without a display that would crash, so the program says why and stops here,
    before anything of ours exists or is written. */
void stopStandaloneWithoutDisplay()
{
    if (juce::PluginHostType::getPluginLoadedAs() != juce::AudioProcessor::wrapperType_Standalone)
        return;

    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
        return;

    const auto* display = std::getenv ("DISPLAY");
    std::fprintf (stderr, "%s needs an X display, and none could be opened (DISPLAY=\"%s\").\n",
                  JucePlugin_Name, display != nullptr ? display : "");
    std::fflush (stderr);

    // Not exit(): JUCE's application is half made, and its statics' destructors would run now.
    std::_Exit (1);
}

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // Before JUCE opens its display, where the wrapper has not done so yet, so that a window
    // manager started after the host still asks our windows to close (the standalone program
    // does this at its start). The host's own connection keeps the server from forgetting them.
    const varnibox::ScopedWindowManagerAtoms windowManagerAtoms;
    stopStandaloneWithoutDisplay();
    varnibox::ProcessStores::configureSettings (thisEdition());
    auto* filter = new varnibox::QuadrixFilter (thisEdition());

    // Every restore opens the plug-in windows that were open when the state was saved, and
    // the first one comes before any editor of ours exists: the standalone program restores
    // its last session before it makes its window, a host its session before the user
    // opens our editor, if ever.
    varnibox::QuadrixFilter::runOnMessageThread ([filter] { varnibox::PluginWindow::installFactory (filter->getFilterGraph()); });
    return filter;
}
