/*
 * Answers scan requests from the host, one per message. The constructor registers the plain VST2
 * and VST3 formats ahead of their bridged forms. Each request is parsed on the connection thread,
 * and its inspection is posted to the message thread. The resulting text goes back through
 * answer().
 */
#include "ProbehandWorker.h"

#include "outofprocess/bridge/BridgedPluginFormat.h"

#include <cstdlib>

namespace varnibox
{

ProbehandWorker::ProbehandWorker (const BridgeClientOptions& bridgeOptions)
{
    formats.addFormat (new juce::VSTPluginFormat());
    formats.addFormat (new juce::VST3PluginFormat());
    formats.addFormat (makeBridgedVSTPluginFormat (bridgeOptions).release());
    formats.addFormat (makeBridgedVST3PluginFormat (bridgeOptions).release());
}

juce::String ProbehandWorker::inspect (juce::AudioPluginFormatManager& formatManager, const ScanRequest& request)
{
    juce::XmlElement answer ("PLUGINS");
    juce::AudioPluginFormat* format = nullptr;

    // If two formats share a name, the later one wins, because the loop does not stop at the first
    // match.
    for (auto* f : formatManager.getFormats())
        if (f->getName() == request.formatName)
            format = f;

    if (format != nullptr && request.fileOrIdentifier.isNotEmpty())
    {
        juce::OwnedArray<juce::PluginDescription> found;

        // An exception thrown from plug-in code during inspection leaves an empty answer instead
        // of ending the worker.
        try
        {
            format->findAllTypesForFile (found, request.fileOrIdentifier);
        }
        catch (...)
        {
            found.clear();
        }

        for (auto* description : found)
        {
            // The host matches descriptions to files by this text; a format that wrote the
            // same file differently (a bundle's trailing slash) would make it rescan forever.
            if (juce::File::isAbsolutePath (request.fileOrIdentifier)
                 && juce::File (description->fileOrIdentifier) == juce::File (request.fileOrIdentifier))
                description->fileOrIdentifier = request.fileOrIdentifier;

            answer.addChildElement (description->createXml().release());
        }
    }

    return answer.toString();
}

void ProbehandWorker::handleMessageFromCoordinator (const juce::MemoryBlock& message)
{
    const auto request = ScanRequest::fromMessage (message.getData(), message.getSize());

    juce::MessageManager::callAsync ([this, request]
    {
        // A message that does not parse still gets an empty PLUGINS answer. This keeps exactly one
        // answer per request, in order.
        answer (request.has_value() ? inspect (formats, *request) : juce::XmlElement ("PLUGINS").toString());
    });
}

void ProbehandWorker::answer (const juce::String& text)
{
    sendMessageToCoordinator (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
}

void ProbehandWorker::handleConnectionLost()
{
    // _Exit skips destructors and atexit handlers, so a message thread stuck in a plug-in cannot
    // hold up the exit.
    std::_Exit (0);
}

} // namespace varnibox
