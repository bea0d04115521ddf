/* A VST2 effect whose editor runs a UI thread of its own, as many Linux plug-ins do, and
   asks the host for its size from there: right after the editor opens, and again while
   the editor is being closed. effEditOpen and effEditClose wait for (join) that thread
   before they return, so a host that answers the size request only once its message
   thread is free never gets it back: both wait for each other.

   Its editor rectangle keeps the opening size (resizingFixtureOpenWidth/Height); only
   the size request asks for resizingFixtureRequestedWidth/Height, so a host that drops
   the request leaves the editor at the opening size.

   Counters for the tests: resizingFixtureOpens, resizingFixtureCloses, and
   resizingFixtureAnswered (size requests the host answered as done). */

#include "Vst2Fixture.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

enum { openWidth = 200, openHeight = 150, requestedWidth = 320, requestedHeight = 240 };

typedef struct
{
    AEffect effect;
    audioMasterCallback host;
    ERect rect;
} Fixture;

static atomic_int opens, closes, answered;

EXPORT int resizingFixtureOpens (void)            { return atomic_load (&opens); }
EXPORT int resizingFixtureCloses (void)           { return atomic_load (&closes); }
EXPORT int resizingFixtureAnswered (void)         { return atomic_load (&answered); }
EXPORT int resizingFixtureOpenWidth (void)        { return openWidth; }
EXPORT int resizingFixtureOpenHeight (void)       { return openHeight; }
EXPORT int resizingFixtureRequestedWidth (void)   { return requestedWidth; }
EXPORT int resizingFixtureRequestedHeight (void)  { return requestedHeight; }

static void* askForSize (void* arg)
{
    Fixture* f = (Fixture*) arg;

    if (f->host (&f->effect, audioMasterSizeWindow, requestedWidth, requestedHeight, NULL, 0.0f) == 1)
        atomic_fetch_add (&answered, 1);

    return NULL;
}

/* What the editor's UI thread does at either end of the editor's life; the caller
   waits for it. */
static void runUiThread (Fixture* f)
{
    pthread_t ui;

    if (pthread_create (&ui, NULL, askForSize, f) == 0)
        pthread_join (ui, NULL);
}

static t_fstPtrInt dispatch (AEffect* e, int opcode, int index, t_fstPtrInt value, void* ptr, float opt)
{
    Fixture* f = (Fixture*) e->object;
    (void) index; (void) value; (void) opt;

    switch (opcode)
    {
        case effClose:
            free (f);
            return 0;

        case effEditGetRect:
            *(ERect**) ptr = &f->rect;
            return 1;

        case effEditOpen:
            runUiThread (f);
            atomic_fetch_add (&opens, 1);
            return 1;

        case effEditClose:
            runUiThread (f);
            atomic_fetch_add (&closes, 1);
            return 0;

        default:
            return vst2FixtureIdentity (opcode, ptr, "ResizingEditor");
    }
}

EXPORT AEffect* VSTPluginMain (audioMasterCallback host)
{
    Fixture* f = (Fixture*) calloc (1, sizeof (Fixture));
    f->host = host;
    f->rect.right = openWidth;
    f->rect.bottom = openHeight;

    return vst2FixtureEffect (&f->effect, f, dispatch, vst2FixturePassThrough,
                              effFlagsCanReplacing | effFlagsHasEditor, 0x52737a45 /* 'RszE' */);
}
