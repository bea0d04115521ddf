/* A VST2 effect (it passes audio through) whose editor asks the host for a size of nothing
   (0 x 0) at every idle call while it is open: what a plug-in does that takes its size
   from its window after that window has gone with the host's, and reads nothing there.
   (A host's window gives the first such size a pixel; the next ones then change nothing
   of the window but can still change the editor.) The editor draws nothing itself. */

#include "pluginterfaces/vst2.x/aeffectx.h"

#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__ ((visibility ("default")))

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

        case effGetEffectName:
        case effGetProductString:
            strcpy ((char*) ptr, "EmptySizeEditor");
            return 1;

        case effGetVendorString:
            strcpy ((char*) ptr, "VarniboxFixtures");
            return 1;

        case effGetVstVersion:
            return 2400;

        case effGetPlugCategory:
            return kPlugCategEffect;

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
            return 0;
    }
}

static void processReplacing (AEffect* e, float** in, float** out, int frames)
{
    for (int c = 0; c < e->numOutputs; ++c)
        for (int i = 0; i < frames; ++i)
            out[c][i] = in[c][i];
}

static void setParameter (AEffect* e, int i, float v)   { (void) e; (void) i; (void) v; }
static float getParameter (AEffect* e, int i)           { (void) e; (void) i; return 0.0f; }

EXPORT AEffect* VSTPluginMain (audioMasterCallback host)
{
    Fixture* f = (Fixture*) calloc (1, sizeof (Fixture));
    f->host = host;
    f->rect.right = 200;
    f->rect.bottom = 150;

    AEffect* e = &f->effect;
    e->magic = kEffectMagic;
    e->dispatcher = dispatch;
    e->process = processReplacing;
    e->processReplacing = processReplacing;
    e->setParameter = setParameter;
    e->getParameter = getParameter;
    e->numInputs = 2;
    e->numOutputs = 2;
    e->flags = effFlagsCanReplacing | effFlagsHasEditor;
    e->object = f;
    e->uniqueID = 0x45737a30;   /* 'Esz0' */
    e->version = 1;
    return e;
}
