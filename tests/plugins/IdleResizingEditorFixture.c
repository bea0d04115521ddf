/* A VST2 effect whose editor is an X window of its own inside the host's window, sized the
   way many Linux plug-ins size theirs: it opens at one size (idleResizingOpenWidth/Height)
   and asks the host for the size it really wants (idleResizingWantedWidth/Height) only
   from its first idle call, that is once the host's window is on screen, maybe while a
   window manager is still taking that window into its frame. From then on it follows its
   window: whenever the host gives the window another size, the editor takes that size and
   asks the host for it, so that the host's window fits the editor again.

   A host that gives the editor a size it did not mean (one it read back from the server
   while its window manager was still behind) and then its own again sends the editor
   round in circles: every size it gives comes back as a request.

   Counters for the tests: idleResizingOpens, idleResizingCloses, idleResizingRequests
   (size requests made, the first one included). */

#include "Vst2Fixture.h"

#include <X11/Xlib.h>

#include <stdatomic.h>
#include <stdlib.h>

enum { openWidth = 200, openHeight = 150, wantedWidth = 320, wantedHeight = 240 };

typedef struct
{
    AEffect effect;
    audioMasterCallback host;
    ERect rect;
    Display* display;
    Window window;
    int askedForWantedSize;
} Fixture;

static atomic_int opens, closes, requests;

EXPORT int idleResizingOpens (void)          { return atomic_load (&opens); }
EXPORT int idleResizingCloses (void)         { return atomic_load (&closes); }
EXPORT int idleResizingRequests (void)       { return atomic_load (&requests); }
EXPORT int idleResizingOpenWidth (void)      { return openWidth; }
EXPORT int idleResizingOpenHeight (void)     { return openHeight; }
EXPORT int idleResizingWantedWidth (void)    { return wantedWidth; }
EXPORT int idleResizingWantedHeight (void)   { return wantedHeight; }

static void setRect (Fixture* f, int width, int height)
{
    f->rect.top = f->rect.left = 0;
    f->rect.right = (short) width;
    f->rect.bottom = (short) height;
}

static void askHostFor (Fixture* f, int width, int height)
{
    setRect (f, width, height);
    atomic_fetch_add (&requests, 1);
    f->host (&f->effect, audioMasterSizeWindow, width, height, NULL, 0.0f);
}

static int openEditor (Fixture* f, Window parent)
{
    if (parent == 0 || (f->display = XOpenDisplay (NULL)) == NULL)
        return 0;

    setRect (f, openWidth, openHeight);
    f->askedForWantedSize = 0;
    f->window = XCreateSimpleWindow (f->display, parent, 0, 0, openWidth, openHeight, 0, 0, 0x2f5f8f);
    XMapWindow (f->display, f->window);
    XSync (f->display, False);
    return 1;
}

static void closeEditor (Fixture* f)
{
    if (f->display == NULL)
        return;

    XDestroyWindow (f->display, f->window);
    XCloseDisplay (f->display);
    f->display = NULL;
    f->window = 0;
}

static void idle (Fixture* f)
{
    if (f->display == NULL)
        return;

    if (! f->askedForWantedSize)
    {
        f->askedForWantedSize = 1;
        XResizeWindow (f->display, f->window, wantedWidth, wantedHeight);
        XSync (f->display, False);
        askHostFor (f, wantedWidth, wantedHeight);
        return;
    }

    Window root;
    int x, y;
    unsigned int width, height, border, depth;

    if (! XGetGeometry (f->display, f->window, &root, &x, &y, &width, &height, &border, &depth))
        return;

    if ((int) width != f->rect.right || (int) height != f->rect.bottom)
        askHostFor (f, (int) width, (int) height);
}

static t_fstPtrInt dispatch (AEffect* e, int opcode, int index, t_fstPtrInt value, void* ptr, float opt)
{
    Fixture* f = (Fixture*) e->object;
    (void) index; (void) value; (void) opt;

    switch (opcode)
    {
        case effClose:
            closeEditor (f);
            free (f);
            return 0;

        case effEditGetRect:
            *(ERect**) ptr = &f->rect;
            return 1;

        case effEditOpen:
            if (! openEditor (f, (Window) (t_fstPtrInt) ptr))
                return 0;
            atomic_fetch_add (&opens, 1);
            return 1;

        case effEditClose:
            closeEditor (f);
            atomic_fetch_add (&closes, 1);
            return 0;

        case effEditIdle:
            idle (f);
            return 0;

        default:
            return vst2FixtureIdentity (opcode, ptr, "IdleResizingEditor");
    }
}

EXPORT AEffect* VSTPluginMain (audioMasterCallback host)
{
    Fixture* f = (Fixture*) calloc (1, sizeof (Fixture));
    f->host = host;
    setRect (f, openWidth, openHeight);

    return vst2FixtureEffect (&f->effect, f, dispatch, vst2FixturePassThrough,
                              effFlagsCanReplacing | effFlagsHasEditor, 0x49647252 /* 'IdrR' */);
}

