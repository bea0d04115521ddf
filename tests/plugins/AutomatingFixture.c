/* A VST2 effect that moves its one parameter from inside its process call, as a plug-in
   with a modulated control does: one gesture per block, and within it a new value for every
   sample, each announced to the host on the audio thread. The value after the n-th sample
   this instance processed is (n mod 1000) / 1000. The audio passes through unchanged. */

#include "Vst2Fixture.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

/* The host opcodes by which a plug-in announces a parameter's new value and the start and
   end of a gesture, written as the numbers the plug-in sends, whatever the headers call them. */
enum { hostOpcodeAutomate = 0, hostOpcodeBeginEdit = 43, hostOpcodeEndEdit = 44 };

enum { numChannels = 2 };

typedef struct
{
    AEffect effect;
    audioMasterCallback host;
    unsigned long samples;
    _Atomic float value;    /* read by the host on other threads */
} Fixture;

static t_fstPtrInt dispatch (AEffect* e, int opcode, int index, t_fstPtrInt value, void* ptr, float opt)
{
    Fixture* f = (Fixture*) e->object;
    (void) index;
    (void) value;
    (void) opt;

    switch (opcode)
    {
        case effClose:
            free (f);
            return 0;

        case effGetParamName:
            strcpy ((char*) ptr, "Mod");
            return 1;

        default:
            return vst2FixtureIdentity (opcode, ptr, "Automating");
    }
}

static void processReplacing (AEffect* e, float** in, float** out, int frames)
{
    Fixture* f = (Fixture*) e->object;

    for (int c = 0; c < numChannels; ++c)
        if (out[c] != in[c])
            memmove (out[c], in[c], sizeof (float) * (size_t) frames);

    f->host (e, hostOpcodeBeginEdit, 0, 0, NULL, 0.0f);

    for (int i = 0; i < frames; ++i)
    {
        const float value = (float) (++f->samples % 1000) / 1000.0f;
        atomic_store (&f->value, value);
        f->host (e, hostOpcodeAutomate, 0, 0, NULL, value);
    }

    f->host (e, hostOpcodeEndEdit, 0, 0, NULL, 0.0f);
}

static void setParameter (AEffect* e, int i, float v)   { (void) i; atomic_store (&((Fixture*) e->object)->value, v); }
static float getParameter (AEffect* e, int i)           { (void) i; return atomic_load (&((Fixture*) e->object)->value); }

EXPORT AEffect* VSTPluginMain (audioMasterCallback host)
{
    Fixture* f = (Fixture*) calloc (1, sizeof (Fixture));
    f->host = host;

    AEffect* e = vst2FixtureEffect (&f->effect, f, dispatch, processReplacing,
                                    effFlagsCanReplacing, 0x4175746d /* 'Autm' */);
    e->setParameter = setParameter;
    e->getParameter = getParameter;
    e->numParams = 1;
    return e;
}
