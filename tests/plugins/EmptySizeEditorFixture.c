/* A VST2 effect (it passes audio through) whose editor asks the host for a size of nothing
   (0 x 0) at every idle call while it is open: what a plug-in does that takes its size
   from its window after that window has gone with the host's, and reads nothing there.
   (A host's window gives the first such size a pixel; the next ones then change nothing
   of the window but can still change the editor.) The editor draws nothing itself. */

#include "Vst2Fixture.h"

#include <stdlib.h>

typedef struct
{
    AEffect effect;
    audioMasterCallback host;
    ERect rect;
    int open;
} Fixture;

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
            f->open = 1;
            return 1;

        case effEditClose:
            f->open = 0;
            return 0;

        case effEditIdle:
            if (f->open)
                f->host (&f->effect, audioMasterSizeWindow, 0, 0, NULL, 0.0f);
            return 0;

        default:
            return vst2FixtureIdentity (opcode, ptr, "EmptySizeEditor");
    }
}

EXPORT AEffect* VSTPluginMain (audioMasterCallback host)
{
    Fixture* f = (Fixture*) calloc (1, sizeof (Fixture));
    f->host = host;
    f->rect.right = 200;
    f->rect.bottom = 150;

    return vst2FixtureEffect (&f->effect, f, dispatch, vst2FixturePassThrough,
                              effFlagsCanReplacing | effFlagsHasEditor, 0x45737a30 /* 'Esz0' */);
}
