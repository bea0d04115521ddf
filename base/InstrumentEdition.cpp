#include "base/Edition.h"

namespace varnibox
{

// Only a 64-bit build of the instrument edition exists.
const Edition& Edition::instrument()
{
    static const Edition e { "VarniboxSynth", true, "Kqv1", 8006, "quadrix64", "varnibox64synth",
                             "VELK/Quadrix64.ini", "Ferrolink64", "Relaybox", "Probehand64" };
    return e;
}

} // namespace varnibox
