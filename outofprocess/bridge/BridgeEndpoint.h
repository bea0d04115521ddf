#pragma once

#include <juce_core/juce_core.h>

namespace varnibox
{

/** Where the bridge program listens and where it is installed: both ends of the bridge
    compute these the same way. */
namespace BridgeEndpoint
{
    /** Loopback only: the bridge serves processes of this machine and this user. */
    inline constexpr const char* bridgeHost = "127.0.0.1";

    inline constexpr int effectEditionPort = 8005;
    inline constexpr int instrumentEditionPort = 8006;

    /** The program's file name under ~/.config/VELK. */
    inline constexpr const char* bridgeProgramName = "Relaybox";

    /** ~/.config/VELK/Relaybox (JUCE's user application-data folder).  [[ any_thread ]] */
    inline juce::File bridgeProgramFile()
    {
        return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                   .getChildFile ("VELK")
                   .getChildFile (bridgeProgramName);
    }
}

} // namespace varnibox
