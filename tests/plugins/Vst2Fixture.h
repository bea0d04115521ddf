/* What the small VST2 fixtures have in common: the answers each gives about itself, audio
   passed through, no parameters, and the set-up of a stereo effect. Each fixture is one C
   file, so these are static inline. */

#pragma once

#include "pluginterfaces/vst2.x/aeffectx.h"

#include <string.h>

#define EXPORT __attribute__ ((visibility ("default")))

/* What a host asks a fixture about itself: `name` as its effect and product name,
   "VarniboxFixtures" as its vendor, VST 2.4, and an effect as its category. 0 to any other
   opcode, so a dispatcher hands it every opcode it does not answer itself. */
static inline t_fstPtrInt vst2FixtureIdentity (int opcode, void* ptr, const char* name)
{
    switch (opcode)
    {
        case effGetEffectName:
        case effGetProductString:
            strcpy ((char*) ptr, name);
            return 1;

        case effGetVendorString:
            strcpy ((char*) ptr, "VarniboxFixtures");
            return 1;

        case effGetVstVersion:
            return 2400;

        case effGetPlugCategory:
            return kPlugCategEffect;

        default:
            return 0;
    }
}

static inline void vst2FixturePassThrough (AEffect* e, float** in, float** out, int frames)
{
    for (int c = 0; c < e->numOutputs; ++c)
        for (int i = 0; i < frames; ++i)
            out[c][i] = in[c][i];
}

static inline void vst2FixtureSetNoParameter (AEffect* e, int i, float v)  { (void) e; (void) i; (void) v; }
static inline float vst2FixtureGetNoParameter (AEffect* e, int i)         { (void) e; (void) i; return 0.0f; }

/* Sets up `e`, a member of the zeroed `fixture`, as a stereo effect of version 1 with
   `process` for both its process calls, no parameters and no programs. */
static inline AEffect* vst2FixtureEffect (AEffect* e, void* fixture, AEffectDispatcherProc dispatcher,
                                          AEffectProcessProc process, int flags, int uniqueID)
{
    e->magic = kEffectMagic;
    e->dispatcher = dispatcher;
    e->process = process;
    e->processReplacing = process;
    e->setParameter = vst2FixtureSetNoParameter;
    e->getParameter = vst2FixtureGetNoParameter;
    e->numInputs = 2;
    e->numOutputs = 2;
    e->flags = flags;
    e->object = fixture;
    e->uniqueID = uniqueID;
    e->version = 1;
    return e;
}
