// The matrix cell: drops of plug-in descriptions and of other cells' nodes, moves and
// copies that keep the node's settings, payloads that are not ours, and the buttons.

#include "tests/ui/MatrixTestRig.h"

#include "base/CheckedXml.h"
#include "tests/ui/UiTestHelpers.h"

namespace varnibox::test
{
namespace
{

// Builds the payload with the cell class's own makeDragPayload, so each drop in these tests
// carries the encoding that class defines rather than one assembled here.
juce::var payloadOf (const juce::XmlElement& xml)
{
    return GraphMatrix::FilterComponent::makeDragPayload (xml);
}

juce::var descriptionPayload (const juce::PluginDescription& d)
{
    // createXml returns an owning pointer whose element lives until the end of this full
    // expression, which is long enough for payloadOf to encode it.
    return payloadOf (*d.createXml());
}

juce::String networkText (MatrixRig& rig)
{
    // Serialises the whole document so tests can compare the text before and after a drop; any
    // change to a node, its properties or anything else the document writes out shows up as a
    // difference.
    return rig.doc().createXml()->toString();
}

bool warningShown()
{
    // Looks only at top-level desktop components at the moment of the call and stops at the first
    // AlertWindow titled "Warning"; a warning already closed counts as not shown.
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        if (auto* w = dynamic_cast<juce::AlertWindow*> (juce::Desktop::getInstance().getComponent (i)))
            if (w->getName() == "Warning")
                return true;

    return false;
}

TEST (FilterComponent, DroppedDescriptionCreatesTheNodeInThatCell)
{
    MatrixRig rig;
    const auto echo = rig.fake->add ({ "Echo" });

    // The drop goes straight to the cell without any mouse events, and the node may appear later,
    // so the check below waits for the name instead of reading it at once.
    rig.matrix->getCell (2, 3).itemDropped (dropOf (descriptionPayload (echo)));

    // ASSERT rather than EXPECT, so the test stops here and the dereferences of nodeAt below never
    // run on a cell that never got its node.
    ASSERT_TRUE (rig.waitForName (2, 3, "Echo"));
    // The new node records its own cell as "row" and "column" properties, matching the cell it was
    // dropped on.
    EXPECT_EQ (rig.nodeAt (2, 3)->properties["row"], juce::var (2));
    EXPECT_EQ (rig.nodeAt (2, 3)->properties["column"], juce::var (3));
    // The drop itself clears the hover highlight, even though no drag-exit was sent.
    EXPECT_FALSE (rig.matrix->getCell (2, 3).isDragHovering());
    EXPECT_TRUE (rig.errors.isEmpty()) << rig.errors.joinIntoString ("\n");
}

// Moving or copying a node to another cell: the copy gets the program, state, bypass and
// send amount; a move empties the source and hands the host mappings to the copy.
TEST (FilterComponent, MoveAndCopyKeepTheNodeSettings)
{
    // The same scenario runs twice, each time with a fresh rig: first as a move with no modifiers,
    // then as a copy with Ctrl held during the drop.
    for (const bool ctrl : { false, true })
    {
        SCOPED_TRACE (ctrl ? "copy (Ctrl)" : "move");
        MatrixRig rig;
        const auto echo = rig.fake->add ({ "Echo" });
        auto source = rig.doc().addPluginToCell (echo, 1, 2);
        ASSERT_NE (source, nullptr);

        // The fake's processors are FakePlugin, so program and state can be set here and read back
        // from the new node's processor.
        auto* plugin = dynamic_cast<FakePlugin*> (source->getProcessor());
        plugin->setCurrentProgram (4);
        plugin->state.replaceAll ("param:0.25", 10);
        source->setBypassed (true);
        source->properties.set ("sendAmount", 0.4);
        // Mapping positions are one-based indexes into the graph's node list: a source at index 2
        // gives position 3, which is what mapping 7 points at.
        const int sourcePosition = rig.filter->getFilterGraph().getGraph().getNodes().indexOf (source.get()) + 1;
        rig.filter->setParameterMapping (7, sourcePosition, 1, false);
        const auto sourceId = source->nodeID;
        // Lets queued messages run so the cell shows the source's settings before the payload is
        // taken.
        pumpMessages (20);

        auto payload = payloadOf (*FilterGraph::createNodeXml (*source));
        // The only difference between the two passes is the modifier state current during
        // itemDropped.
        juce::ModifierKeys::currentModifiers = ctrl ? juce::ModifierKeys::ctrlModifier : juce::ModifierKeys();
        rig.matrix->getCell (3, 4).itemDropped (dropOf (payload));
        // Restored straight after the drop, before any ASSERT can leave the test, so no later test
        // runs with Ctrl still held.
        juce::ModifierKeys::currentModifiers = juce::ModifierKeys();

        ASSERT_TRUE (rig.waitForName (3, 4, "Echo"));
        pumpMessages (20);

        auto* copyNode = rig.nodeAt (3, 4);
        auto* copy = dynamic_cast<FakePlugin*> (copyNode->getProcessor());
        EXPECT_EQ (copy->program, 4);
        EXPECT_EQ (copy->state.toString(), "param:0.25");
        EXPECT_TRUE (copyNode->isBypassed());
        EXPECT_EQ ((double) copyNode->properties["sendAmount"], 0.4);
        EXPECT_TRUE (rig.matrix->getCell (3, 4).getBypassButton().getToggleState());

        // The copy's one-based position is what the moved mapping has to point at in the move
        // pass.
        const int copyPosition = rig.doc().getGraph().getNodes().indexOf (copyNode) + 1;

        if (ctrl)
        {
            // A copy leaves the source node in its cell under the same id, still shown by name.
            EXPECT_EQ (rig.doc().getCellNodeId (1, 2), sourceId);
            EXPECT_EQ (rig.matrix->getCell (1, 2).getDisplayedName(), "Echo");
            const int stillAt = rig.doc().getGraph().getNodes().indexOf (rig.nodeAt (1, 2)) + 1;
            // The position is worked out again after the drop because adding the copy may have
            // moved nodes in the list; the mapping has to follow the source, not the copy.
            EXPECT_EQ (rig.filter->getParameterMapping (7).node, stillAt);
        }
        else
        {
            // After a move the source cell holds a placeholder node named "BypassPlugin", while
            // the cell shows "---".
            EXPECT_EQ (rig.nameAt (1, 2), "BypassPlugin");
            EXPECT_EQ (rig.matrix->getCell (1, 2).getDisplayedName(), "---");
            // A move hands mapping 7 over to the copy's position and keeps its parameter index 1.
            EXPECT_EQ (rig.filter->getParameterMapping (7).node, copyPosition);
            EXPECT_EQ (rig.filter->getParameterMapping (7).param, 1);
        }
    }
}

TEST (FilterComponent, FailedMoveLosesNothing)
{
    MatrixRig rig;
    const auto echo = rig.fake->add ({ "Echo" });
    auto source = rig.doc().addPluginToCell (echo, 0, 1);
    const int sourcePosition = rig.doc().getGraph().getNodes().indexOf (source.get()) + 1;
    rig.filter->setParameterMapping (3, sourcePosition, 1, false);
    auto payload = payloadOf (*FilterGraph::createNodeXml (*source));
    // Snapshot of the whole document; after the failed drop it has to match exactly.
    const auto before = networkText (rig);

    // The plug-in's file went away: its copy cannot be made.
    ASSERT_TRUE (juce::File (echo.fileOrIdentifier).deleteFile());
    // No modifier is set, so this is a move whose copy cannot load.
    rig.matrix->getCell (2, 2).itemDropped (dropOf (payload));

    // Waits up to 3000 ms for the failure to be reported, since the attempt finishes only after
    // messages are pumped.
    ASSERT_TRUE (pumpUntil ([&] { return ! rig.errors.isEmpty(); }, 3000));
    pumpMessages (20);
    // The source keeps its cell, its id and its mapping position, so nothing was removed before
    // the copy failed.
    EXPECT_EQ (rig.doc().getCellNodeId (0, 1), source->nodeID);
    EXPECT_EQ (rig.filter->getParameterMapping (3).node, sourcePosition);
    EXPECT_EQ (networkText (rig), before);
}

// Payloads that are not a description nor a node of ours, and a node dropped onto its own
// cell, change nothing and clear the highlight.
TEST (FilterComponent, DropsThatChangeNothing)
{
    MatrixRig rig;
    const auto echo = rig.fake->add ({ "Echo" });
    auto own = rig.doc().addPluginToCell (echo, 2, 2);
    pumpMessages (20);

    // A block of 64 bytes that forms no payload the cell accepts.
    juce::MemoryBlock randomBytes;
    for (int i = 0; i < 64; ++i)
        randomBytes.append (&i, 1);

    juce::XmlElement other ("SOMETHING");
    other.setAttribute ("row", 1);
    juce::XmlElement filterWithoutPlugin ("FILTER");
    juce::XmlElement badPlugin ("PLUGIN");    // a description without the fields it needs
    // XML text that declares an internal entity and uses it inside a FILTER element for cell 0, 0.
    const juce::String bomb ("<!DOCTYPE x [<!ENTITY a \"aaaa\">]><FILTER row=\"0\" column=\"0\">&a;</FILTER>");
    juce::MemoryBlock entityPayload;
    // Hand-built binary block laid out as a 4-byte magic number, then a 4-byte length, then the
    // UTF-8 text; the length counts the trailing null, and copying size bytes of the
    // null-terminated text includes it.
    const auto magic = juce::ByteOrder::swapIfBigEndian (CheckedXml::binaryMagicNumber);
    entityPayload.append (&magic, 4);
    const auto size = (juce::uint32) bomb.getNumBytesAsUTF8() + 1;
    entityPayload.append (&size, 4);
    entityPayload.append (bomb.toRawUTF8(), size);

    // reported is true only for the case where exactly one error is expected.
    struct Case { const char* what; juce::var payload; int row, column; bool reported = false; };
    // Each case gives the cell it targets; the last one drops the node held at 2, 2 back onto that
    // same cell.
    const Case cases[] = {
        { "text, no binary block", juce::var ("FILTER"), 0, 0 },
        { "random bytes", juce::var (randomBytes), 0, 0 },
        { "a foreign element", payloadOf (other), 0, 0 },
        { "a FILTER with no description", payloadOf (filterWithoutPlugin), 1, 1 },
        { "a description that does not load", payloadOf (badPlugin), 1, 1, true },
        { "a document with entities", juce::var (entityPayload), 1, 1 },
        { "a node onto its own cell", payloadOf (*FilterGraph::createNodeXml (*own)), 2, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto before = networkText (rig);
        auto& cell = rig.matrix->getCell (c.row, c.column);
        // The highlight turns on whatever the payload holds, so the check below holds for every
        // case, including ones the drop rejects.
        cell.itemDragEnter (dropOf (c.payload));
        EXPECT_TRUE (cell.isDragHovering());

        cell.itemDropped (dropOf (c.payload));
        pumpMessages (50);

        EXPECT_FALSE (cell.isDragHovering());
        EXPECT_EQ (networkText (rig), before);
        // Only the description that fails to load reports an error; the other payloads are dropped
        // without one.
        EXPECT_EQ (rig.errors.size(), c.reported ? 1 : 0);
        // Cleared after each case so every case counts only its own errors.
        rig.errors.clear();
    }
}

// Real mouse events through the window: a press held for 100 ms or less starts no drag;
// a longer one drags the node out, and letting go over another cell moves it there.
TEST (FilterComponent, DragAfterTheDelayMovesTheNode)
{
    MatrixRig rig;
    rig.doc().addPluginToCell (rig.fake->add ({ "Echo" }), 1, 1);
    pumpMessages (20);
    // The container has to be on the desktop to get a peer, which the raw mouse events below go
    // through.
    rig.container.addToDesktop (0);
    rig.container.setVisible (true);
    pumpMessages (50);
    auto* peer = rig.container.getPeer();
    ASSERT_NE (peer, nullptr);

    // Peer events use container coordinates, so each cell's centre is converted from its own
    // coordinates.
    auto centreOf = [&] (juce::Component& c) { return rig.container.getLocalPoint (&c, c.getLocalBounds().getCentre()).toFloat(); };
    // Each event carries an explicit time, so the hold is judged by these times and not by how
    // fast the test runs.
    auto send = [&] (juce::Point<float> p, juce::ModifierKeys mods, juce::int64 t)
    {
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, p, mods, juce::MouseInputSource::defaultPressure,
                                juce::MouseInputSource::defaultOrientation, t);
    };

    const auto left = juce::ModifierKeys::leftButtonModifier;
    const auto from = centreOf (rig.matrix->getCell (1, 1));
    const auto to = centreOf (rig.matrix->getCell (2, 3));
    const auto t0 = juce::Time::currentTimeMillis();

    // Press, then moves at 50 ms and 100 ms: a hold of 100 ms is still too short to start a drag.
    send (from, left, t0);
    send (from + juce::Point<float> (4, 4), left, t0 + 50);
    send (from + juce::Point<float> (6, 6), left, t0 + 100);
    EXPECT_FALSE (rig.container.isDragAndDropActive());

    // At 150 ms the hold is past the delay and the move starts the drag.
    send (from + juce::Point<float> (8, 8), left, t0 + 150);
    EXPECT_TRUE (rig.container.isDragAndDropActive());

    send (to, left, t0 + 200);
    // Releasing the button (no modifiers) over cell 2, 3 ends the drag there and moves the node.
    send (to, {}, t0 + 250);

    EXPECT_TRUE (rig.waitForName (2, 3, "Echo"));
    EXPECT_EQ (rig.nameAt (1, 1), "BypassPlugin");
    rig.container.removeFromDesktop();
}

// A cell's picture: its frame rings, and the orange of a drag hovering over it.
TEST (FilterComponent, FrameAndHoverPicture)
{
    MatrixRig rig;
    auto& cell = rig.matrix->getCell (0, 0);
    // A fresh snapshot at scale 1 is taken on each call, so it reflects the hover state at that
    // moment.
    auto pixel = [&] (int x, int y) { return cell.createComponentSnapshot (cell.getLocalBounds(), true, 1.0f).getPixelAt (x, y); };
    // Compares only red, green and blue within 8 per channel and ignores alpha.
    auto near = [] (juce::Colour a, juce::uint32 b)
    {
        const juce::Colour e (b);
        return std::abs (a.getRed() - e.getRed()) <= 8 && std::abs (a.getGreen() - e.getGreen()) <= 8 && std::abs (a.getBlue() - e.getBlue()) <= 8;
    };

    // Pixel 1, 1 lies in the outer frame ring and 4, 4 in the inner one; 8, 8 shows no hover
    // colour while nothing is dragged.
    EXPECT_TRUE (near (pixel (1, 1), 0xff282828));
    EXPECT_TRUE (near (pixel (4, 4), 0xff808080));
    EXPECT_FALSE (near (pixel (8, 8), 0xffffa500));

    // An empty payload is enough to turn the highlight on, and drag-exit turns it off again.
    cell.itemDragEnter (dropOf ({}));
    EXPECT_TRUE (near (pixel (8, 8), 0xffffa500));
    cell.itemDragExit (dropOf ({}));
    EXPECT_FALSE (near (pixel (8, 8), 0xffffa500));
}

TEST (FilterComponent, ClearAndBypassButtons)
{
    MatrixRig rig;
    const auto echo = rig.fake->add ({ "Echo" });
    auto node = rig.doc().addPluginToCell (echo, 1, 1);
    pumpMessages (20);
    auto& cell = rig.matrix->getCell (1, 1);
    ASSERT_EQ (cell.getNode(), node.get());

    // sendNotificationSync makes the button's listener run before the next line reads the node.
    cell.getBypassButton().setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (node->isBypassed());
    cell.getBypassButton().setToggleState (false, juce::sendNotificationSync);
    EXPECT_FALSE (node->isBypassed());

    // A bypass set elsewhere shows after the next refresh.
    node->setBypassed (true);
    // A bypass set straight on the node reaches the button only through updateFromNode.
    cell.updateFromNode();
    EXPECT_TRUE (cell.getBypassButton().getToggleState());

    // Clearing puts the placeholder in place of the node, so the total node count stays the same.
    const int numNodes = rig.doc().getGraph().getNumNodes();
    cell.getClearButton().triggerClick();
    pumpMessages (30);
    EXPECT_EQ (rig.nameAt (1, 1), "BypassPlugin");
    EXPECT_EQ (cell.getDisplayedName(), "---");
    EXPECT_EQ (rig.doc().getGraph().getNumNodes(), numNodes);
    // After clearing, the cell points at the placeholder node that now holds its place.
    EXPECT_EQ (cell.getNode(), rig.nodeAt (1, 1));

    // The placeholder stays the same node.
    const auto placeholder = rig.doc().getCellNodeId (1, 1);
    // Clearing a cell that already holds the placeholder keeps the same node id.
    cell.getClearButton().triggerClick();
    pumpMessages (30);
    EXPECT_EQ (rig.doc().getCellNodeId (1, 1), placeholder);
}

TEST (FilterComponent, CellLetsGoOfANodeThatLeftTheGraph)
{
    MatrixRig rig;
    const auto echo = rig.fake->add ({ "Echo" });
    auto node = rig.doc().addPluginToCell (echo, 0, 5);
    pumpMessages (20);
    auto& cell = rig.matrix->getCell (0, 5);
    ASSERT_EQ (cell.getNode(), node.get());

    // The node leaves the graph directly, not through the cell.
    rig.doc().removeCellNode (0, 5);
    pumpMessages (30);

    EXPECT_EQ (cell.getNode(), nullptr);
    EXPECT_EQ (cell.getDisplayedName(), "???");
    // A count of 1 means the cell released its reference and only the local Ptr remains.
    EXPECT_EQ (node->getReferenceCount(), 1);    // only this test holds it now
}

// Effect edition: an instrument dropped in brings a warning and goes in anyway.
TEST (FilterComponent, InstrumentWarningOnlyInTheEffectEdition)
{
    for (const auto* edition : { &Edition::effect(), &Edition::instrument() })
    {
        SCOPED_TRACE (edition->productName.toStdString());
        MatrixRig rig (*edition);
        FakeConfig synth { "Synth" };
        // No inputs and MIDI input make the fake describe an instrument, as the ASSERT below
        // confirms.
        synth.ins = 0;
        synth.acceptsMidi = true;
        const auto d = rig.fake->add (synth);
        ASSERT_TRUE (d.isInstrument);

        rig.matrix->getCell (0, 2).itemDropped (dropOf (descriptionPayload (d)));

        EXPECT_TRUE (rig.waitForName (0, 2, "Synth"));
        // The node goes in under both editions; the warning appears only when the edition is not a
        // synth.
        EXPECT_EQ (warningShown(), ! edition->isSynth);
    }
}

TEST (FilterComponent, ChosenPluginFileGoesToTheEditorAndItsFolderIsRemembered)
{
    MatrixRig rig;
    juce::StringArray files;
    int row = -1, column = -1;
    // Records the arguments of the last call; they stay empty if the callback never runs.
    rig.matrix->onPluginFilesChosen = [&] (const juce::StringArray& f, int r, int c) { files = f; row = r; column = c; };

    const auto folder = testHome().getChildFile ("plugins");
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile ("a.vst3");
    ASSERT_TRUE (file.replaceWithText ("x"));

    rig.matrix->getCell (3, 2).pluginFileChosen (file);
    // The chosen file's parent folder is stored as lastOpenedDir, and the file is passed on with
    // the cell's row and column.
    EXPECT_EQ (rig.settings.getValue ("lastOpenedDir"), folder.getFullPathName());
    EXPECT_EQ (files, juce::StringArray (file.getFullPathName()));
    EXPECT_EQ (row, 3);
    EXPECT_EQ (column, 2);

    files.clear();
    // An empty File stands for a cancelled choice: lastOpenedDir becomes the empty string, not
    // absent, as the "unset" default shows, and the callback is not called.
    rig.matrix->getCell (3, 2).pluginFileChosen (juce::File());    // cancelled
    EXPECT_EQ (rig.settings.getValue ("lastOpenedDir", "unset"), "");
    EXPECT_TRUE (files.isEmpty());
}

/** Stands in for a plug-in window: counts how often it was brought to the front. */
class CountingWindow final : public FilterGraph::PluginWindowHandle
{
public:
    // The Ptr keeps the node alive as long as the window; the count is held by reference, so its
    // variable has to outlive every call to bringToFront.
    CountingWindow (FilterGraph::Node::Ptr n, int k, int& frontCount) : node (std::move (n)), kind (k), fronts (frontCount) {}
    FilterGraph::Node* getNode() const override { return node.get(); }
    int getKind() const override                { return kind; }
    void bringToFront() override                { ++fronts; }

private:
    FilterGraph::Node::Ptr node;
    int kind;
    int& fronts;
};

void doubleClick (GraphMatrix::FilterComponent& cell)
{
    // Calls the cell's handler directly with an event from makeClick, without going through the
    // mouse system.
    cell.mouseDoubleClick (makeClick (cell, false, 2));
}

// A cell with a node asks the document for the node's own window (the empty-named node too)
// and brings it to the front; asking again gives the same window.
TEST (FilterComponent, DoubleClickOnANodeOpensItsWindow)
{
    MatrixRig rig;
    int fronts = 0, made = 0;
    bool refuse = false;
    // Returns no window while refuse is set; otherwise counts each window it makes.
    rig.doc().setPluginWindowFactory ([&] (FilterGraph::Node::Ptr n, int kind, auto&, juce::Component*)
                                      -> std::unique_ptr<FilterGraph::PluginWindowHandle>
    {
        if (refuse)
            return nullptr;
        ++made;
        return std::make_unique<CountingWindow> (std::move (n), kind, fronts);
    });

    rig.doc().addPluginToCell (rig.fake->add ({ "Echo" }), 1, 2);
    rig.fake->add ({ "" });
    // A node with an empty name, placed in its own cell so its window can be asked for too.
    rig.doc().insertNodeIntoCell (rig.fake->make (""), {}, 2, 2, nullptr);
    pumpMessages (20);

    doubleClick (rig.matrix->getCell (1, 2));
    doubleClick (rig.matrix->getCell (1, 2));
    // The second double click reuses the window made by the first: one window made, brought to the
    // front twice.
    EXPECT_EQ (made, 1);
    EXPECT_EQ (fronts, 2);
    ASSERT_EQ (rig.doc().getNumPluginWindows(), 1);

    // The empty-named node gets a window of its own.
    doubleClick (rig.matrix->getCell (2, 2));
    EXPECT_EQ (made, 2);
    EXPECT_EQ (fronts, 3);

    // No window comes back: nothing happens, and no chooser opens either.
    refuse = true;
    rig.doc().addPluginToCell (rig.fake->add ({ "Delay" }), 3, 2);
    pumpMessages (20);
    // With the factory refusing, no window is added, nothing is brought to the front, and the
    // window count stays at 2.
    doubleClick (rig.matrix->getCell (3, 2));
    EXPECT_EQ (fronts, 3);
    EXPECT_EQ (rig.doc().getNumPluginWindows(), 2);
}

// Matches by class and by the chooser's title, so other file dialogs on the desktop are ignored.
juce::ResizableWindow* findChooserWindow()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* w = dynamic_cast<juce::FileChooserDialogBox*> (desktop.getComponent (i)); w != nullptr && w->getName() == "Select a plugin...")
            return w;
    return nullptr;
}

juce::File chooserFolder (juce::Component& window)
{
    // std::function lets the lambda call itself; the search is depth-first and returns the first
    // FileBrowserComponent found.
    std::function<juce::FileBrowserComponent* (juce::Component&)> find = [&] (juce::Component& c) -> juce::FileBrowserComponent*
    {
        if (auto* b = dynamic_cast<juce::FileBrowserComponent*> (&c))
            return b;
        for (auto* child : c.getChildren())
            if (auto* b = find (*child))
                return b;
        return nullptr;
    };

    auto* browser = find (window);
    // The browser's root is the folder shown; an empty File means no browser was found inside the
    // window.
    return browser != nullptr ? browser->getRoot() : juce::File();
}

// An empty cell opens "Select a plugin..." in the folder of the last chosen file, or in the
// home folder; cancelling forgets the folder.
TEST (FilterComponent, DoubleClickOnAnEmptyCellOpensTheChooser)
{
    // A native dialog would not be a FileChooserDialogBox on the desktop, so the checks below
    // could not find it.
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "a desktop's own file dialog would open here";

    MatrixRig rig;
    auto& empty = rig.matrix->getCell (3, 4);
    ASSERT_EQ (empty.getDisplayedName(), "---");
    const auto folder = testHome().getChildFile ("plugins");
    ASSERT_TRUE (folder.createDirectory());
    rig.settings.setValue ("lastOpenedDir", folder.getFullPathName());

    doubleClick (empty);
    pumpMessages (50);
    auto* chooser = findChooserWindow();
    ASSERT_NE (chooser, nullptr);
    EXPECT_EQ (chooserFolder (*chooser), folder);
    EXPECT_EQ (rig.doc().getNumPluginWindows(), 0);

    // Exiting with 0 counts as a cancel.
    chooser->exitModalState (0);                 // cancelled
    pumpMessages (50);
    EXPECT_EQ (rig.settings.getValue ("lastOpenedDir", "unset"), "");
    EXPECT_EQ (findChooserWindow(), nullptr);

    doubleClick (empty);
    pumpMessages (50);
    chooser = findChooserWindow();
    ASSERT_NE (chooser, nullptr);
    // With the stored folder forgotten, the chooser opens in the home folder.
    EXPECT_EQ (chooserFolder (*chooser), juce::File::getSpecialLocation (juce::File::userHomeDirectory));

    // A second double click replaces the open chooser; the matrix going closes the last.
    doubleClick (empty);
    pumpMessages (50);
    int open = 0;
    // Counts every chooser box, whatever its title, so a leftover first chooser would make this 2.
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        open += dynamic_cast<juce::FileChooserDialogBox*> (juce::Desktop::getInstance().getComponent (i)) != nullptr ? 1 : 0;
    EXPECT_EQ (open, 1);

    // Destroying the matrix has to close the chooser it opened.
    rig.matrix.reset();
    pumpMessages (50);
    EXPECT_EQ (findChooserWindow(), nullptr);
}

TEST (FilterComponent, NamesAsShown)
{
    MatrixRig rig;
    rig.fake->add ({ "" });
    rig.doc().insertNodeIntoCell (rig.fake->make (""), {}, 0, 0, nullptr);
    pumpMessages (20);

    EXPECT_EQ (rig.matrix->getCell (0, 0).getDisplayedName(), "???");
    EXPECT_EQ (rig.matrix->getCell (1, 0).getDisplayedName(), "---");
}

} // namespace
} // namespace varnibox::test
