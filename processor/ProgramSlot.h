#pragma once

#include <juce_core/juce_core.h>

namespace varnibox
{

/** One of the host programs the processor offers. Programs carry only a name: choosing one
    changes nothing but the current index, and the state chunk does not hold the names. */
struct ProgramSlot
{
    juce::String name { "init" };
};

} // namespace varnibox
