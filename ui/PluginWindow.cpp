#include "ui/PluginWindow.h"

#include "base/CheckedFxb.h"
#include "ui/WindowPlacement.h"

#include <algorithm>
#include <utility>

namespace varnibox
{
namespace
{

int propertyInt (const FilterGraph::Node& n, const juce::String& key, int fallback)
{
    const auto& v = n.properties[key];
    return v.isVoid() ? fallback : (int) v;
}

juce::String titleFor (const FilterGraph::Node& n)
{
    return n.getProcessor()->getName() + " " + juce::String (propertyInt (n, "column", 0)) + ":" + juce::String (propertyInt (n, "row", 0));
}

/** A program's row: its name and nothing to edit. */
class ProgramRow final : public juce::PropertyComponent
{
public:
    explicit ProgramRow (const juce::String& name) : juce::PropertyComponent (name, PluginWindow::ProgramAudioProcessorEditor::rowHeight) {}
    void refresh() override {}
};

} // namespace

//==============================================================================
PluginWindow::ProgramAudioProcessorEditor::ProgramAudioProcessorEditor (juce::AudioProcessor& p)
    : juce::AudioProcessorEditor (p)
{
    setOpaque (true);
    addAndMakeVisible (panel);

    juce::Array<juce::PropertyComponent*> rows;

    for (int i = 0; i < p.getNumPrograms(); ++i)
    {
        auto name = p.getProgramName (i).trim();
        rows.add (new ProgramRow (name.isEmpty() ? juce::String ("Unnamed") : name));
    }

    panel.addProperties (rows);
    setSize (width, juce::jlimit (rowHeight, maxHeight, rows.size() * rowHeight));
}

PluginWindow::ProgramAudioProcessorEditor::~ProgramAudioProcessorEditor() = default;

void PluginWindow::ProgramAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff808080));
}

void PluginWindow::ProgramAudioProcessorEditor::resized()
{
    panel.setBounds (getLocalBounds());
}

//==============================================================================
PluginWindow::PluginWindow (Node::Ptr n, int k, Windows& w, juce::Component* target, std::unique_ptr<KeyForwarder> forwarder)
    : juce::DocumentWindow (titleFor (*n),
                            juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton,
                            false),
      windows (w), node (std::move (n)), kind (k), keyTarget (target), keyForwarder (std::move (forwarder))
{
    // Everything that shapes the native window comes before the window is made: on Linux
    // JUCE makes a new one for each of these changes later, and a plug-in's editor inside
    // would be closed and opened again (some plug-ins do not survive that). The content and
    // the place come first too, so that the server hears of no size or place the window is
    // not meant to have (the window manager may still be applying it when the window shows).
    setResizable (true, false);

    // Without limits of its own: with them, JUCE writes the window's size hints anew at each
    // configure event it handles, and what it writes then has no place in it. One handled
    // before the manager takes the window in (the manager is late on a busy machine) leaves
    // the window to the manager's own placing.
    setConstrainer (nullptr);
    setSize (400, 300);
    setUsingNativeTitleBar (true);
    setAlwaysOnTop (true);      // every plug-in window stays above other windows

    if (auto* p = node->getProcessor(); p != nullptr && (p->getNumPrograms() > 1 || isVstLike()))
        setMenuBar (this);

    if (auto content = createContent())
        setContentOwned (content.release(), true);

    auto& random = juce::Random::getSystemRandom();
    const int x = propertyInt (*node, lastXPropertyName (kind), random.nextInt (500));
    const int y = propertyInt (*node, lastYPropertyName (kind), random.nextInt (500));
    setBounds (keepOnScreen (getBounds().withPosition (x, y)));

    // The plug-in's editor opens as the window is made, and may take another size then.
    askedBounds.add (getBounds().withPosition (getPosition() - frameOffset()));
    askedMs = juce::Time::getMillisecondCounter();
    addToDesktop();

    node->properties.set (openPropertyName (kind), true);

    if (auto* peer = getPeer())
        WindowPlacement::paintBeforeShowing (*peer);

    setVisible (true);

    awaitingPlacement = true;
    shownMs = juce::Time::getMillisecondCounter();
    settleWatch.startTimer (settleIntervalMs);
}

PluginWindow::~PluginWindow()
{
    settleWatch.stopTimer();
    askedBounds.clear();
    setMenuBar (nullptr);
    clearContentComponent();
    overwritePrompt.reset();
    chooser.reset();
}

void PluginWindow::installFactory (FilterGraph& graph)
{
    graph.setPluginWindowFactory ([] (Node::Ptr n, int k, Windows& w, juce::Component* target) -> std::unique_ptr<FilterGraph::PluginWindowHandle>
    {
        // A host without a display (a command-line renderer) restores states with windows open.
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
            return nullptr;

        return std::make_unique<PluginWindow> (std::move (n), k, w, target);
    });
}

juce::Rectangle<int> PluginWindow::keepOnScreen (juce::Rectangle<int> bounds)
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();

    if (auto* display = displays.getDisplayForRect (bounds))
        return bounds.constrainedWithin (display->userArea);

    return bounds;
}

int PluginWindow::getAutoScaleSettingForPlugin (const juce::String& identifier, const juce::String& autoScalePlugins)
{
    if (identifier.isEmpty())
        return 2;

    for (auto line : juce::StringArray::fromLines (autoScalePlugins))
    {
        if (line.trim().isEmpty())
            continue;

        const int at = line.indexOf (identifier);

        if (at < 0)
            continue;

        const auto rest = line.substring (at + identifier.length());

        if (rest.isEmpty())
            continue;

        const auto value = rest.fromFirstOccurrenceOf (":", false, false);
        return value == "0" ? 0 : value == "1" ? 1 : 2;
    }

    return 2;
}

std::unique_ptr<juce::ScopedDPIAwarenessDisabler> PluginWindow::makeDpiAwarenessDisabler (const juce::PluginDescription& description,
                                                                                          const juce::String& autoScalePlugins,
                                                                                          bool autoScalePluginWindows)
{
    if (! description.pluginFormatName.containsIgnoreCase ("VST"))
        return {};

    switch (getAutoScaleSettingForPlugin (description.fileOrIdentifier, autoScalePlugins))
    {
        case 0:  return std::make_unique<juce::ScopedDPIAwarenessDisabler>();
        case 1:  return {};
        default: return autoScalePluginWindows ? std::make_unique<juce::ScopedDPIAwarenessDisabler>() : nullptr;
    }
}

std::unique_ptr<juce::Component> PluginWindow::createContent()
{
    auto* processor = node->getProcessor();

    switch (kind)
    {
        case FilterGraph::normal:
            if (auto* editor = processor->createEditorIfNeeded())
                return std::unique_ptr<juce::Component> (editor);
            return std::make_unique<juce::GenericAudioProcessorEditor> (*processor);

        case FilterGraph::generic:
            return std::make_unique<juce::GenericAudioProcessorEditor> (*processor);

        case FilterGraph::programs:
            return std::make_unique<ProgramAudioProcessorEditor> (*processor);

        default:
            return {};
    }
}

//==============================================================================
bool PluginWindow::keyPressed (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();

    if (key.getKeyCode() != juce::KeyPress::spaceKey || mods.isShiftDown() || mods.isCtrlDown() || mods.isAltDown())
        return false;

    if (keyTarget == nullptr || keyForwarder == nullptr)
        return false;

    return keyForwarder->forwardSpace (*keyTarget, *this);
}

void PluginWindow::moved()
{
    // Under a window manager a new window passes through places it never really has while
    // the manager takes it into its frame (the corner of a frame not yet moved where we
    // asked). One of those, kept by a window closed at that moment, would open every later
    // window there.
    rememberPlacedPosition();
}

bool PluginWindow::rememberPlacedPosition()
{
    auto* peer = getPeer();
    const auto frame = peer != nullptr ? WindowPlacement::getPlacedFramePosition (*peer) : std::nullopt;

    if (! frame)
        return false;

    node->properties.set (lastXPropertyName (kind), frame->x);
    node->properties.set (lastYPropertyName (kind), frame->y);
    return true;
}

void PluginWindow::childBoundsChanged (juce::Component* child)
{
    if (child != nullptr && child == getContentComponent())
        fitToContent();
}

void PluginWindow::fitToContent()
{
    auto* content = getContentComponent();

    if (content == nullptr)
        return;

    // A plug-in's editor often takes its size only once it is on screen, while the manager
    // is taking the window into its frame, where the window's place is not yet the one it
    // keeps; and one request at a time is enough (a plug-in that keeps asking for sizes
    // waits for the manager, rather than flooding it). The newest size goes once the window
    // is placed and the last request answered.
    if (awaitingPlacement || (isVisible() && ! askedBounds.isEmpty()))
    {
        resizeWaiting = true;
        settleWatch.startTimer (settleIntervalMs);
        return;
    }

    resizeWaiting = false;
    const auto border = getContentComponentBorder();
    auto wanted = getBounds().withSize (content->getWidth() + border.getLeftAndRight(),
                                        content->getHeight() + border.getTopAndBottom());

    // The place the manager gave the window: JUCE's own may still be the corner of the frame
    // the window passed through.
    if (const auto position = placedPosition())
        wanted.setPosition (*position);

    if (wanted != getBounds())
        askForBounds (wanted);
}

void PluginWindow::askForBounds (juce::Rectangle<int> bounds)
{
    const auto before = getBounds();

    {
        const juce::ScopedValueSetter<bool> asking (askingForBounds, true);
        setBounds (bounds);
    }

    if (getWidth() == before.getWidth() && getHeight() == before.getHeight())
        return;

    if (askedBounds.isEmpty() || askedBounds.getLast().getWidth() != getWidth() || askedBounds.getLast().getHeight() != getHeight())
        askedMs = juce::Time::getMillisecondCounter();

    // Kept with the place of the frame: JUCE asks the manager for the window's place less the
    // frame it knows of at the time, and may know of none yet.
    const auto offset = frameOffset();

    // The size the server has now is one from before the request too, until it applies it.
    if (askedBounds.isEmpty())
        askedBounds.add (before.withPosition (before.getPosition() - offset));

    askedBounds.add (getBounds().withPosition (getPosition() - offset));
    settleWatch.startTimer (settleIntervalMs);
}

bool PluginWindow::isFromBeforeLastRequest (juce::Rectangle<int> bounds) const
{
    auto sameSize = [&] (juce::Rectangle<int> r) { return r.getWidth() == bounds.getWidth() && r.getHeight() == bounds.getHeight(); };

    if (askedBounds.isEmpty() || sameSize (askedBounds.getLast()))
        return false;

    return std::any_of (askedBounds.begin(), askedBounds.end() - 1, sameSize);
}

void PluginWindow::resized()
{
    if (! askingForBounds && ! askedBounds.isEmpty())
    {
        // JUCE has just taken the window's size from the server.
        if (isFromBeforeLastRequest (getBounds()) && juce::Time::getMillisecondCounter() - askedMs < sizeAnswerLimitMs)
        {
            // The manager has not come to our last request yet. JUCE is brought back to the
            // bounds asked for (the request goes again, which changes nothing at the manager):
            // it would send what it holds on its own, and a size it holds is one it sees no
            // need to ask for. The content never sees the old size. The place is the one the
            // manager gave, or the one asked for while the manager is still placing the window.
            const auto& last = askedBounds.getLast();
            askForBounds (last.withPosition (placedPosition().value_or (last.getPosition() + frameOffset())));
            return;
        }

        // A size the server has not had from us (the user's, the manager's) ends the wait;
        // the one asked for is seen on the server by the watch.
        const auto& last = askedBounds.getLast();

        if (getWidth() != last.getWidth() || getHeight() != last.getHeight())
            askedBounds.clear();
    }

    // The content has asked for a size the window is yet to take: laid out now, it would be
    // given the window's size instead, and a plug-in that follows its window would ask for
    // that one next.
    if (resizeWaiting)
        return;

    juce::DocumentWindow::resized();
}

std::optional<juce::Point<int>> PluginWindow::placedPosition() const
{
    if (auto* peer = getPeer())
        if (const auto frame = WindowPlacement::getPlacedFramePosition (*peer))
            return *frame + frameOffset();

    return std::nullopt;
}

void PluginWindow::settle()
{
    const auto now = juce::Time::getMillisecondCounter();

    if (awaitingPlacement)
    {
        if (now - shownMs <= placementLimitMs && ! rememberPlacedPosition())
            return;

        awaitingPlacement = false;
    }

    if (! askedBounds.isEmpty())
    {
        auto* peer = getPeer();
        const auto onServer = peer != nullptr ? WindowPlacement::getBoundsOnServer (*peer) : std::nullopt;
        const auto& last = askedBounds.getLast();

        if (onServer && onServer->getWidth() == last.getWidth() && onServer->getHeight() == last.getHeight())
            askedBounds.clear();
        else if (now - askedMs >= sizeAnswerLimitMs)
            askedBounds.clear();    // the manager keeps another size: it stands
        else
            return;
    }

    // JUCE may still hold the corner of the frame the window passed through as its place
    // (the manager moves the frame, which sends the window nothing): it would send that
    // place to the server the next time it makes its painting image. Where JUCE knows the
    // frame, it is told the place the manager gave the window.
    if (auto* peer = getPeer(); peer != nullptr && peer->getFrameSizeIfPresent())
        if (const auto position = placedPosition(); position && *position != getPosition())
            askForBounds (getBounds().withPosition (*position));

    if (resizeWaiting)
        fitToContent();

    if (! awaitingPlacement && askedBounds.isEmpty() && ! resizeWaiting)
        settleWatch.stopTimer();
}

// The position kept is that of the window manager's frame around the window: a manager
// places a new window by its frame's corner, while JUCE reports where the content is. The
// frame is known once the manager has announced it (zero without a manager or a frame).
juce::Point<int> PluginWindow::frameOffset() const
{
    if (auto* peer = getPeer())
        if (const auto frame = peer->getFrameSizeIfPresent())
            return { (*frame).getLeft(), (*frame).getTop() };

    return {};
}

void PluginWindow::closeButtonPressed()
{
    node->properties.set (openPropertyName (kind), false);
    windows.removeObject (this);    // deletes this window
}

//==============================================================================
juce::AudioPluginInstance* PluginWindow::getPlugin() const
{
    return dynamic_cast<juce::AudioPluginInstance*> (node->getProcessor());
}

bool PluginWindow::isVstLike() const
{
    if (auto* plugin = getPlugin())
        return plugin->getPluginDescription().pluginFormatName.endsWith ("VST");

    return false;
}

bool PluginWindow::canUseProgramFiles() const
{
    if (auto* plugin = getPlugin())
        return plugin->getPluginDescription().pluginFormatName == juce::VSTPluginFormat::getFormatName();

    return false;
}

juce::StringArray PluginWindow::getMenuBarNames()
{
    if (bankLoaded)
        return { loadedBankName };

    auto* processor = node->getProcessor();

    if (processor == nullptr)
        return {};

    const int current = processor->getCurrentProgram();
    const auto name = current >= 0 ? processor->getProgramName (current) : juce::String();
    return { name.isNotEmpty() ? name : juce::String ("Load...") };
}

juce::PopupMenu PluginWindow::getMenuForIndex (int menuIndex, const juce::String&)
{
    juce::PopupMenu menu;
    auto* plugin = getPlugin();

    if (menuIndex != 0 || plugin == nullptr)
        return menu;

    const int firstProgramItem = isVstLike() ? 3 : 1;

    if (isVstLike())
    {
        // Shown for every VST-like format so the numbering stays put, usable only where
        // the files can really be read and written.
        const bool usable = canUseProgramFiles();
        menu.addItem (loadFileItem, "Load FXB/FXP file", usable);
        menu.addItem (saveFileItem, "Save FXP file", usable);
    }

    for (int i = 0; i < plugin->getNumPrograms(); ++i)
        menu.addItem (firstProgramItem + i, juce::String (i + 1) + ": " + plugin->getProgramName (i));

    return menu;
}

void PluginWindow::menuItemSelected (int itemId, int menuIndex)
{
    auto* plugin = getPlugin();

    if (menuIndex != 0 || plugin == nullptr)
        return;

    juce::Component::SafePointer<PluginWindow> safeThis (this);

    if (isVstLike() && itemId == loadFileItem)
    {
        if (! canUseProgramFiles())
            return;

        chooser = std::make_unique<juce::FileChooser> ("Select file...",
                                                       juce::File::getSpecialLocation (juce::File::userDocumentsDirectory));
        chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [safeThis] (const juce::FileChooser& fc)
                              {
                                  if (auto* self = safeThis.getComponent())
                                      if (fc.getResult() != juce::File())
                                          if (auto r = self->loadProgramFile (fc.getResult()); r.failed())
                                              self->showFailure ("Couldn't load the file", r);
                              });
    }
    else if (isVstLike() && itemId == saveFileItem)
    {
        if (! canUseProgramFiles())
            return;

        chooser = std::make_unique<juce::FileChooser> ("Save to...", juce::File(), "*.fxp");
        chooser->launchAsync (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::warnAboutOverwriting,
                              [safeThis] (const juce::FileChooser& fc)
                              {
                                  auto* self = safeThis.getComponent();
                                  const auto chosen = fc.getResult();

                                  if (self == nullptr || chosen == juce::File())
                                      return;

                                  // The chooser asked about the name as typed; the ".fxp" we
                                  // add may name another file that exists.
                                  const auto target = chosen.withFileExtension ("fxp");

                                  if (! chosen.hasFileExtension ("fxp") && target.exists())
                                  {
                                      // Owned by the window, so that it goes with it.
                                      self->overwritePrompt.reset (self->getLookAndFeel().createAlertWindow ("Save FXP file",
                                          "\"" + target.getFileName() + "\" already exists. Replace it?", "Replace", "Cancel", {},
                                          juce::MessageBoxIconType::QuestionIcon, 2, self));
                                      self->overwritePrompt->enterModalState (true,
                                          juce::ModalCallbackFunction::create ([safeThis, chosen] (int answer)
                                          {
                                              auto* window = safeThis.getComponent();

                                              if (window == nullptr)
                                                  return;

                                              window->overwritePrompt.reset();

                                              if (answer != 0)
                                                  if (auto r = window->saveProgramFile (chosen); r.failed())
                                                      window->showFailure ("Couldn't save the file", r);
                                          }), false);
                                      return;
                                  }

                                  if (auto r = self->saveProgramFile (chosen); r.failed())
                                      self->showFailure ("Couldn't save the file", r);
                              });
    }
    else
    {
        const int program = itemId - (isVstLike() ? 3 : 1);

        if (juce::isPositiveAndBelow (program, plugin->getNumPrograms()))
        {
            plugin->setCurrentProgram (program);
            bankLoaded = false;
        }
    }

    menuItemsChanged();
}

juce::Result PluginWindow::loadProgramFile (const juce::File& file)
{
    if (file == juce::File())
        return juce::Result::ok();

    auto* plugin = getPlugin();

    if (plugin == nullptr || ! canUseProgramFiles())
        return juce::Result::fail ("This plug-in cannot read FXB/FXP files");

    if (! file.existsAsFile())
        return juce::Result::fail ("The file \"" + file.getFullPathName() + "\" does not exist");

    if (file.getSize() > CheckedFxb::maxFileBytes)
        return juce::Result::fail ("Not a usable FXB/FXP file: too large");

    juce::MemoryBlock data;

    if (! file.loadFileAsData (data))
        return juce::Result::fail ("The file \"" + file.getFullPathName() + "\" cannot be read");

    if (auto r = CheckedFxb::check (data.getData(), data.getSize(), plugin->getCurrentProgram()); r.failed())
        return r;

    if (! juce::VSTPluginFormat::loadFromFXBFile (plugin, data.getData(), data.getSize()))
        return juce::Result::fail ("The plug-in did not accept the file");

    bankLoaded = true;
    loadedBankName = file.getFileName();
    menuItemsChanged();
    return juce::Result::ok();
}

juce::Result PluginWindow::saveProgramFile (const juce::File& chosen)
{
    if (chosen == juce::File())
        return juce::Result::ok();

    auto* plugin = getPlugin();
    juce::MemoryBlock data;

    if (plugin == nullptr || ! canUseProgramFiles() || ! juce::VSTPluginFormat::saveToFXBFile (plugin, data, false) || data.isEmpty())
        return juce::Result::fail ("This plug-in cannot write FXP files");

    const auto target = chosen.hasFileExtension ("fxp") ? chosen : chosen.withFileExtension ("fxp");

    if (! target.getParentDirectory().createDirectory())
        return juce::Result::fail ("Cannot create the folder \"" + target.getParentDirectory().getFullPathName() + "\"");

    const juce::TemporaryFile temporary (target);

    {
        juce::FileOutputStream out (temporary.getFile(), 0x4000);

        if (! out.openedOk() || ! out.write (data.getData(), data.getSize()))
            return juce::Result::fail ("Cannot write \"" + target.getFullPathName() + "\"");

        out.flush();

        if (out.getStatus().failed())
            return out.getStatus();
    }

    if (! temporary.overwriteTargetFileWithTemporary())
        return juce::Result::fail ("Cannot replace \"" + target.getFullPathName() + "\"");

    return juce::Result::ok();
}

void PluginWindow::showFailure (const juce::String& title, const juce::Result& r)
{
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, r.getErrorMessage(), {}, this);
}

} // namespace varnibox
