#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace varnibox
{

/** The diagnostic log of the out-of-process code: one file per user,
    ~/.config/VELK/BridgePluginLog.txt, shared by every process of every edition.

    It is off unless the bridge settings store (~/VELK/Ferrolink64.settings on Linux, an
    XML properties file that this system only reads) holds "writeBridgeLogs" = true, and
    the switch is read again only at each construction of a bridged plug-in instance.
    Each line reads "<milliseconds since 1970, 13 digits> <text>" and goes out as one
    append, so lines of several processes never interleave.  */

/** Appends one line while the log is switched on; otherwise does nothing. Never throws
    or reports: a line that cannot be written is lost.  [[ any thread ]] */
void writeBridgeLog (const juce::String& text);

/** Reads "writeBridgeLogs" from the bridge settings store into the process-wide switch.
    A missing or broken store reads as off.  [[ any thread ]] */
void refreshBridgeLogSetting();

/** The process-wide switch as last read. */
bool isBridgeLogEnabled() noexcept;

/** ~/.config/VELK/BridgePluginLog.txt (XDG_CONFIG_HOME when set). */
juce::File bridgeLogFile();

/** The options the bridge settings store is opened with ("Ferrolink64", folder "VELK"). */
juce::PropertiesFile::Options bridgeSettingsOptions();

} // namespace varnibox
