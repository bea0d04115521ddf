#pragma once

namespace varnibox::relaybox
{

/** Keeps X errors from ending the bridge program: Xlib's own handler ends the process at
    the first one, and with it every plug-in it serves.

    The errors come without a fault of this program's: the window a client handed over for
    a plug-in's editor can go (with everything inside) before the client's message to close
    the editor arrives, or the client can quit; JUCE then meets the destroyed windows, and so
    do the plug-ins on connections of their own. JUCE installs a handler only in a program
    that it runs as its application, which this one is not.

    Xlib has one handler for the whole process, all connections alike, so this one covers
    the plug-ins' connections too. It notes each error (in the bridge log and on stderr, up
    to a bound) and goes on. Install it once, before anything opens a connection.  */
void installXErrorHandler();

} // namespace varnibox::relaybox
