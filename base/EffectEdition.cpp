/*
 * Returns the effect edition's constants, built once as a function-local static. VARNIBOX_32BIT
 * chooses at compile time between the 32-bit and 64-bit ports, store names and program names.
 */
#include "base/Edition.h"

namespace varnibox
{

const Edition& Edition::effect()
{
   #if VARNIBOX_32BIT
    static const Edition e { "Varnibox", false, "Kqv0", 8105, "quadrix", "varnibox",
                             "VELK/Quadrix.ini", "Ferrolink32", "Relaybox", "Probehand" };
   #else
    static const Edition e { "Varnibox", false, "Kqv0", 8005, "quadrix64", "varnibox64",
                             "VELK/Quadrix64.ini", "Ferrolink64", "Relaybox", "Probehand64" };
   #endif
    return e;
}

} // namespace varnibox
