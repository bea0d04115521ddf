#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace varnibox
{

/** The X window that the bridge program puts a plug-in's editor into: a child of the
    placeholder editor's top-level window over exactly the placeholder's area, so that the
    editor sits where the placeholder is (below the window's menu bar), and not at the
    window's corner. It follows the placeholder's place and size within that window.

    The bridge program makes windows of its own inside it, which the server destroys with
    it. The bridge hears of the editor's end only later, as a message, and its next request
    on a destroyed window is an error there (and in the plug-in, which has windows of its
    own inside). So when the area ends, its window leaves the top-level window, which is
    about to go, unmapped, and lives on under the root window until nothing is left inside
    (the bridge has closed the editor), for 30 s at the most.

    Nothing here makes a request on a window that may be gone: in a host an X error goes to
    the host's handler, which may end the host. When the top-level window goes first, the
    area's window goes with it; the area knows it by its peer.  [[ message_thread ]] */
class BridgeEditorArea final : private juce::ComponentMovementWatcher
{
public:
    using WindowId = juce::pointer_sized_uint;

    explicit BridgeEditorArea (juce::Component& placeholder);
    ~BridgeEditorArea() override;

    /** The window's X id, made when first asked while the placeholder has a peer (a window
        on screen); 0 without one or without an X display. */
    WindowId getWindowId();

    /** Shows or hides the window; hidden, the placeholder's own text shows. */
    void setShown (bool shouldBeShown);

    /** How many windows that areas left behind still wait for their content to go. */
    static int getNumWindowsLeftBehind();

private:
    void componentMovedOrResized (bool wasMoved, bool wasResized) override;
    void componentPeerChanged() override;
    void componentVisibilityChanged() override;

    bool isAlive() const;
    void create();
    void place();

    class LeftBehind;

    juce::Component& placeholder;
    WindowId window = 0;
    juce::ComponentPeer* holder = nullptr;     // the peer whose window holds it: its end is the area's end
    juce::uint32 holderId = 0;
    bool shown = true;

    JUCE_DECLARE_NON_COPYABLE (BridgeEditorArea)
};

} // namespace varnibox
