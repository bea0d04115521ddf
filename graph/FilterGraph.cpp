#include "graph/FilterGraph.h"

#include "graph/InternalPluginFormat.h"
#include "graph/ScopedSigPipeBlock.h"

namespace varnibox
{

FilterGraph::FilterGraph (AudioProcessorGraph& g, juce::AudioPluginFormatManager& fm,
                          juce::KnownPluginList& known, const Edition& e, FilterGraphHost* h)
    : juce::FileBasedDocument (".quadrix", "*.quadrix", "Load a filter graph", "Save a filter graph"),
      graph (g), formatManager (fm), knownPlugins (known), edition (e), host (h)
{
    errorReporter = [] (const juce::String& title, const juce::String& message)
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, message);
    };

    graph.addListener (this);
}

FilterGraph::~FilterGraph()
{
    graph.removeListener (this);
    graph.removeChangeListener (this);
    graph.clear();

    audioInputNode = audioOutputNode = crossoverNode = midiInputNode = midiOutputNode = nullptr;
    for (auto& stage : volPanMuteNodes)
        stage = nullptr;

    for (auto& e : cellInputs)  e.reset();
    for (auto& e : cellOutputs) e.reset();

    // A window holds its node, so a node whose window is still open dies here, after the
    // graph has let it go.
    pluginWindows.clear();
}

//==============================================================================
void FilterGraph::audioProcessorChanged (juce::AudioProcessor* processor, const ChangeDetails&)
{
    if (processor != &graph)
        changed();
}

void FilterGraph::changeListenerCallback (juce::ChangeBroadcaster*)
{
    changed();
    deleteWindowsOfRemovedNodes();
}

void FilterGraph::deleteWindowsOfRemovedNodes()
{
    for (int i = pluginWindows.size(); --i >= 0;)
    {
        auto* node = pluginWindows.getUnchecked (i)->getNode();

        if (node == nullptr || ! graph.getNodes().contains (node))
            pluginWindows.remove (i);
    }
}

FilterGraph::Node::Ptr FilterGraph::findNodeByName (const juce::String& name) const
{
    for (auto* node : graph.getNodes())
        if (auto* p = node->getProcessor())
            if (p->getName() == name)
                return node;

    return nullptr;
}

void FilterGraph::clear()
{
    pluginWindows.clear();
    graph.clear();
    changed();
}

void FilterGraph::reportError (const juce::String& title, const juce::String& message)
{
    if (errorReporter != nullptr)
        errorReporter (title, message);
}

//==============================================================================
juce::AudioPluginFormat* FilterGraph::findLoadableFormat (const juce::PluginDescription& description, juce::String& whyNot) const
{
    // A description can come from a preset, a session or a drag made elsewhere: only a
    // registered format may load it, and only from a file that is really there.
    for (auto* format : formatManager.getFormats())
    {
        if (format->getName() != description.pluginFormatName)
            continue;

        // Existence first: the VST and VST3 formats also answer "not my type" for a file
        // that is not there, which would blame the format for a missing file.
        if (description.pluginFormatName != "Internal" && ! format->doesPluginStillExist (description))
        {
            whyNot = "The plug-in file \"" + description.fileOrIdentifier + "\" does not exist";
            return nullptr;
        }

        if (format->fileMightContainThisPluginType (description.fileOrIdentifier))
            return format;
    }

    whyNot = "No compatible plug-in format exists for this plug-in";
    return nullptr;
}

InternalPluginFormat& FilterGraph::getInternalFormat()
{
    if (internalFormat == nullptr)
        internalFormat = std::make_unique<InternalPluginFormat>();

    return *internalFormat;
}

std::unique_ptr<juce::AudioPluginInstance> FilterGraph::createInternalInstance (const juce::String& name)
{
    // Straight from the format's creator: going through createInstanceFromDescription would
    // wait for the message thread, which may itself be waiting for this constructor.
    auto& format = getInternalFormat();
    std::unique_ptr<juce::AudioPluginInstance> instance;
    const auto description = format.findInternalDescription (name);

    format.createPluginInstance (description, graph.getSampleRate(), graph.getBlockSize(),
        [&instance] (std::unique_ptr<juce::AudioPluginInstance> p, const juce::String&) { instance = std::move (p); });

    return instance;
}

std::unique_ptr<juce::AudioPluginInstance> FilterGraph::createInstanceSync (const juce::PluginDescription& description,
                                                                           juce::String& error)
{
    error = {};

    if (description.pluginFormatName == "Internal")
    {
        auto instance = createInternalInstance (description.name);

        if (instance == nullptr)
            error = "Invalid internal plugin name";

        return instance;
    }

    if (auto* format = findLoadableFormat (description, error))
    {
        // The plug-in's code runs here, and so do the threads it starts while loading.
        const ScopedSigPipeBlock noSigPipe;
        return format->createInstanceFromDescription (description, graph.getSampleRate(), graph.getBlockSize(), error);
    }

    return {};
}

FilterGraph::Node::Ptr FilterGraph::addPluginAtPosition (const juce::PluginDescription& description, juce::Point<double> position)
{
    juce::String error;
    auto instance = createInstanceSync (description, error);
    return insertNodeAtPosition (std::move (instance), error, position);
}

FilterGraph::Node::Ptr FilterGraph::addPluginToCell (const juce::PluginDescription& description, int row, int column)
{
    juce::String error;
    auto instance = createInstanceSync (description, error);
    return insertNodeIntoCell (std::move (instance), error, row, column, nullptr);
}

void FilterGraph::addPluginAsync (const juce::PluginDescription& description, int row, int column,
                                  std::unique_ptr<juce::XmlElement> nodeXml, std::function<void (Node::Ptr)> onInserted)
{
    std::shared_ptr<juce::XmlElement> sharedXml (std::move (nodeXml));
    juce::WeakReference<FilterGraph> weakThis (this);

    auto completion = [weakThis, row, column, sharedXml, onInserted] (std::unique_ptr<juce::AudioPluginInstance> instance,
                                                                     const juce::String& error)
    {
        // The processor, and this document with it, may have been deleted while the
        // plug-in loaded.
        if (auto* self = weakThis.get())
        {
            auto node = self->insertNodeIntoCell (std::move (instance), error, row, column, sharedXml.get());

            if (onInserted != nullptr && weakThis != nullptr)
                onInserted (node);
        }
    };

    juce::String whyNot;

    if (description.pluginFormatName != "Internal" && findLoadableFormat (description, whyNot) == nullptr)
    {
        // Keep the asynchronous contract: the answer always comes later, on the message thread.
        juce::MessageManager::callAsync ([completion, whyNot] { completion (nullptr, whyNot); });
        return;
    }

    formatManager.createPluginInstanceAsync (description, graph.getSampleRate(), graph.getBlockSize(), std::move (completion));
}

void FilterGraph::copyNodeToCellAsync (const juce::PluginDescription& description, int row, int column,
                                       std::unique_ptr<juce::XmlElement> nodeXml, int sourceRow, int sourceColumn, bool move)
{
    if (! juce::isPositiveAndBelow (sourceRow, numRows) || ! juce::isPositiveAndBelow (sourceColumn, numColumns))
        move = false;

    const auto source = move ? getCellNodeId (sourceRow, sourceColumn) : NodeID();
    juce::WeakReference<FilterGraph> weakThis (this);

    addPluginAsync (description, row, column, std::move (nodeXml),
                    [weakThis, move, source, sourceRow, sourceColumn] (Node::Ptr copy)
                    {
                        // Only after the copy exists: a copy that failed must not cost the original.
                        if (auto* self = weakThis.get(); self != nullptr && move && copy != nullptr)
                            self->finishMove (source, sourceRow, sourceColumn, *copy);
                    });
}

void FilterGraph::finishMove (NodeID source, int sourceRow, int sourceColumn, const Node& copy)
{
    // The user may have put something else into the source cell while the copy loaded.
    if (getCellNodeId (sourceRow, sourceColumn) != source || graph.getNodeForId (source) == nullptr)
        return;

    const int sourcePosition = positionOf (source);
    std::vector<std::pair<int, int>> records;    // record index, parameter number

    if (host != nullptr)
        for (int i = 0; i < FilterGraphHost::numMappings; ++i)
            if (const auto m = host->getParameterMapping (i); m.node == sourcePosition)
                records.emplace_back (i, m.param);

    clearCell (sourceRow, sourceColumn);

    if (host == nullptr || records.empty())
        return;

    if (const int copyPosition = positionOf (copy.nodeID); copyPosition > 0)
        for (auto [index, param] : records)
            host->setParameterMapping (index, copyPosition, param, true);
}

FilterGraph::Node::Ptr FilterGraph::clearCell (int row, int column)
{
    return addPluginToCell (getInternalFormat().findInternalDescription ("BypassPlugin"), row, column);
}

//==============================================================================
juce::String FilterGraph::getWindowKindName (int kind)
{
    switch (kind)
    {
        case normal:   return "Normal";
        case generic:  return "Generic";
        case programs: return "Programs";
        case audioIO:  return "IO";
        default:       return {};
    }
}

FilterGraph::PluginWindowHandle* FilterGraph::getOrCreatePluginWindow (Node* node, int kind)
{
    if (node == nullptr)
        return nullptr;

    auto* plugin = dynamic_cast<juce::AudioPluginInstance*> (node->getProcessor());

    if (plugin == nullptr)
        return nullptr;

    // A plug-in without an editor of its own keeps its normal window (and that window's
    // keys): the window shows the generic editor instead.
    for (auto* w : pluginWindows)
        if (w->getNode() == node && w->getKind() == kind)
            return w;

    if (windowFactory == nullptr)
        return nullptr;

    auto window = windowFactory (node, kind, pluginWindows, keyTargetComponent);

    if (window == nullptr)
        return nullptr;

    return pluginWindows.add (window.release());
}

//==============================================================================
juce::String FilterGraph::getDocumentTitle()
{
    const auto file = getFile();

    if (file == juce::File() || ! file.exists())
        return "Unnamed";

    return file.getFileNameWithoutExtension();
}

} // namespace varnibox
