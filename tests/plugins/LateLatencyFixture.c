/* A VST2 effect that delays its input by 5 ms and tells its host so late, as some real
   plug-ins do: initialDelay still holds the figure of the last rate it processed at (0
   before its first block) when it is resumed, and its first block at a new rate sets the
   new figure and announces it to the host from inside the process call, on the audio
   thread. At 48 kHz the delay is 240 samples; it follows the rate, so at 4 x 48 kHz it is
   960.

   lateLatencyFixtureAnnouncements() counts the announcements made, over all instances. */

#include "Vst2Fixture.h"

#include <math.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

/* The host opcode by which a plug-in announces a new latency or new inputs and outputs.
   Written as the number the plug-in sends, whatever the headers call it. */
enum { hostOpcodeIOChanged = 13 };

enum { numChannels = 2 };

typedef struct
{
    AEffect effect;
    audioMasterCallback host;
    float sampleRate;
    int latency;                    /* at sampleRate, set on resume */
    float* ring[numChannels];       /* latency samples each */
    int position;
} Fixture;

static atomic_int announcements;

EXPORT int lateLatencyFixtureAnnouncements (void)  { return atomic_load (&announcements); }

/* 5 ms at the rate, in whole samples. */
EXPORT int lateLatencyFixtureLatencyAt (double sampleRate)  { return (int) lround (sampleRate / 200.0); }

static void freeRing (Fixture* f)
{
    for (int c = 0; c < numChannels; ++c)
    {
        free (f->ring[c]);
        f->ring[c] = NULL;
    }
}

static void resume (Fixture* f)
{
    freeRing (f);
    f->latency = lateLatencyFixtureLatencyAt (f->sampleRate);
    f->position = 0;

    for (int c = 0; c < numChannels; ++c)
        f->ring[c] = (float*) calloc ((size_t) (f->latency > 0 ? f->latency : 1), sizeof (float));

    /* initialDelay is left as it was: the new figure is told with the first block. */
}

static t_fstPtrInt dispatch (AEffect* e, int opcode, int index, t_fstPtrInt value, void* ptr, float opt)
{
    Fixture* f = (Fixture*) e->object;
    (void) index;

    switch (opcode)
    {
        case effClose:
            freeRing (f);
            free (f);
            return 0;

        case effSetSampleRate:
            f->sampleRate = opt;
            return 0;

        case effMainsChanged:
            if (value != 0)
                resume (f);
            return 0;

        default:
            return vst2FixtureIdentity (opcode, ptr, "LateLatency");
    }
}

static void processReplacing (AEffect* e, float** in, float** out, int frames)
{
    Fixture* f = (Fixture*) e->object;

    if (f->ring[0] == NULL)
    {
        for (int c = 0; c < numChannels; ++c)
            memset (out[c], 0, sizeof (float) * (size_t) frames);
        return;
    }

    if (e->initialDelay != f->latency)
    {
        e->initialDelay = f->latency;
        atomic_fetch_add (&announcements, 1);
        f->host (e, hostOpcodeIOChanged, 0, 0, NULL, 0.0f);
    }

    const int length = f->latency;
    int position = f->position;

    for (int i = 0; i < frames; ++i)
    {
        for (int c = 0; c < numChannels; ++c)
        {
            const float x = in[c][i];

            if (length > 0)
            {
                out[c][i] = f->ring[c][position];
                f->ring[c][position] = x;
            }
            else
            {
                out[c][i] = x;
            }
        }

        if (length > 0 && ++position == length)
            position = 0;
    }

    f->position = position;
}

EXPORT AEffect* VSTPluginMain (audioMasterCallback host)
{
    Fixture* f = (Fixture*) calloc (1, sizeof (Fixture));
    f->host = host;
    f->sampleRate = 44100.0f;

    return vst2FixtureEffect (&f->effect, f, dispatch, processReplacing,
                              effFlagsCanReplacing, 0x4c61744c /* 'LatL' */);
}
