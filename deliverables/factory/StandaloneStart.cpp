// Part of the standalone program only: what must happen before JUCE starts.

#include "ui/ScopedWindowManagerAtoms.h"

namespace
{

// Before main(): JUCE opens its display while it makes the main window, before our factory
// runs. Kept for the program's life, so that the server cannot reset (and forget the atoms)
// before JUCE's connection is open.
const varnibox::ScopedWindowManagerAtoms windowManagerAtoms;

} // namespace
