#pragma once

#include "outofprocess/bridge/BridgeClientOptions.h"
#include "outofprocess/scan/ScanRequest.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace varnibox
{

/** The worker side of the scanning connection: each request names a format and a file;
    the file is inspected on this process's message thread (JUCE creates VST2 instances
    there, and waits for it without a time-out when asked from elsewhere), and exactly one
    answer goes back per request, in the order the requests came.

    The answer is the UTF-8 text of a "PLUGINS" document with one "PLUGIN" element per
    plug-in found; "file" is the path exactly as asked. The bridged formats answer as they
    would in the host: a file that the plain format loads here belongs to the plain format,
    any other goes to the bridge program, and what that loads comes back under the bridged
    format's name.
*/
class ProbehandWorker : public juce::ChildProcessWorker
{
public:
    /** The bridged formats reach the bridge program with these options. */
    explicit ProbehandWorker (const BridgeClientOptions& bridgeOptions);

    /** The answer to one request.  [[ message_thread ]] */
    static juce::String inspect (juce::AudioPluginFormatManager&, const ScanRequest&);

    /** The identifier both ends of the connection use. */
    static constexpr const char* identifier = "Probehand";

private:
    /** [[ connection thread ]] */
    void handleMessageFromCoordinator (const juce::MemoryBlock&) override;

    /** Exits at once, on whatever thread: the message thread may be stuck in a plug-in. */
    void handleConnectionLost() override;

    void answer (const juce::String& text);

    juce::AudioPluginFormatManager formats;
};

} // namespace varnibox
