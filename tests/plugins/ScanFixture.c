/* Small VST2 plug-ins for the scanning tests, one source built with different switches:
   SCAN_FIXTURE_CRASH  aborts when loaded
   SCAN_FIXTURE_HANG   never returns from loading
   SCAN_FIXTURE_SLOW   takes SCAN_FIXTURE_SLOW_MS (or $SCAN_FIXTURE_SLOW_MS) to load
   SCAN_FIXTURE_SHELL  a shell holding three sub-plug-ins
   SCAN_FIXTURE_NOENTRY a shared library without the VST2 entry point
   SCAN_FIXTURE_SYNTH  an instrument
   SCAN_FIXTURE_BRIDGE_ONLY loads only inside the bridge program (Relaybox): what a plug-in
                       of the other bitness looks like to every other process
   SCAN_FIXTURE_EDITOR has an editor (that draws nothing) and counts how often it is opened
                       and closed, for the plug-in window tests (scanFixtureEditorOpens/Closes)
   Name and vendor come from SCAN_FIXTURE_NAME and "VarniboxFixtures". */

#include "Vst2Fixture.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef SCAN_FIXTURE_NAME
 #define SCAN_FIXTURE_NAME "ScanGood"
#endif

#ifndef SCAN_FIXTURE_SLOW_MS
 #define SCAN_FIXTURE_SLOW_MS 1500
#endif

#ifndef SCAN_FIXTURE_NOENTRY

enum { shellSubCount = 3 };

typedef struct
{
    AEffect effect;
    int nextShellIndex;
    int subIndex;    /* -1 for the shell itself or a plain plug-in */
} Fixture;

static void copyText (void* destination, const char* text)
{
    strncpy ((char*) destination, text, 63);
    ((char*) destination)[63] = 0;
}

static void subName (char* out, int index)
{
    snprintf (out, 64, "ScanShellSub %c", 'A' + index);
}

#ifdef SCAN_FIXTURE_EDITOR
static int editorOpens = 0, editorCloses = 0;
static ERect editorRect = { 0, 0, 120, 240 };

EXPORT int scanFixtureEditorOpens (void)  { return editorOpens; }
EXPORT int scanFixtureEditorCloses (void) { return editorCloses; }
#endif

static t_fstPtrInt dispatch (AEffect* e, int opcode, int index, t_fstPtrInt value, void* ptr, float opt)
{
    Fixture* f = (Fixture*) e->object;
    char name[64];
    (void) index; (void) value; (void) opt;

    switch (opcode)
    {
        case effClose:
            free (f);
            return 0;

        case effGetEffectName:
        case effGetProductString:
            if (f->subIndex >= 0)
                subName (name, f->subIndex);
            else
                strcpy (name, SCAN_FIXTURE_NAME);
            copyText (ptr, name);
            return 1;

        case effGetVendorString:
            copyText (ptr, "VarniboxFixtures");
            return 1;

        case effGetVstVersion:
            return 2400;

        case effGetPlugCategory:
           #ifdef SCAN_FIXTURE_SHELL
            if (f->subIndex < 0)
                return kPlugCategShell;
           #endif
           #ifdef SCAN_FIXTURE_SYNTH
            return kPlugCategSynth;
           #else
            return kPlugCategEffect;
           #endif

       #ifdef SCAN_FIXTURE_EDITOR
        case effEditGetRect:
            *(ERect**) ptr = &editorRect;
            return 1;

        case effEditOpen:
            ++editorOpens;
            return 1;

        case effEditClose:
            ++editorCloses;
            return 0;
       #endif

       #ifdef SCAN_FIXTURE_SHELL
        case effShellGetNextPlugin:
            if (f->nextShellIndex >= shellSubCount)
                return 0;
            subName (name, f->nextShellIndex);
            copyText (ptr, name);
            return 0x53756230 + f->nextShellIndex++;   /* 'Sub0'... */
       #endif

        default:
            return 0;
    }
}

static void processReplacing (AEffect* e, float** in, float** out, int frames)
{
    for (int c = 0; c < e->numOutputs; ++c)
        for (int i = 0; i < frames; ++i)
            out[c][i] = c < e->numInputs ? in[c][i] : 0.0f;
}

EXPORT AEffect* VSTPluginMain (audioMasterCallback host)
{
   #ifdef SCAN_FIXTURE_CRASH
    abort();
   #endif
   #ifdef SCAN_FIXTURE_HANG
    for (;;)
        pause();
   #endif
   #ifdef SCAN_FIXTURE_BRIDGE_ONLY
    {
        char exe[4096];
        const ssize_t n = readlink ("/proc/self/exe", exe, sizeof (exe) - 1);
        const char* base = exe;
        if (n <= 0)
            return NULL;
        exe[n] = 0;
        if (strrchr (exe, '/') != NULL)
            base = strrchr (exe, '/') + 1;
        if (strcmp (base, "Relaybox") != 0)
            return NULL;
    }
   #endif
   #ifdef SCAN_FIXTURE_SLOW
    {
        const char* fromEnvironment = getenv ("SCAN_FIXTURE_SLOW_MS");
        const long ms = fromEnvironment != NULL ? atol (fromEnvironment) : SCAN_FIXTURE_SLOW_MS;
        usleep ((useconds_t) ms * 1000);
    }
   #endif

    Fixture* f = (Fixture*) calloc (1, sizeof (Fixture));
    f->subIndex = -1;

   #ifdef SCAN_FIXTURE_SHELL
    {
        /* JUCE asks which sub-plug-in to create through audioMasterCurrentId. */
        const t_fstPtrInt wanted = host (NULL, audioMasterCurrentId, 0, 0, NULL, 0.0f);
        if (wanted >= 0x53756230 && wanted < 0x53756230 + shellSubCount)
            f->subIndex = (int) (wanted - 0x53756230);
    }
   #else
    (void) host;
   #endif

    AEffect* e = vst2FixtureEffect (&f->effect, f, dispatch, processReplacing, effFlagsCanReplacing,
                                    f->subIndex >= 0 ? 0x53756230 + f->subIndex : SCAN_FIXTURE_ID);
   #ifdef SCAN_FIXTURE_EDITOR
    e->flags |= effFlagsHasEditor;
   #endif
   #ifdef SCAN_FIXTURE_SYNTH
    e->flags |= effFlagsIsSynth;
    e->numInputs = 0;
   #endif
    return e;
}

#else

EXPORT int scanFixtureIsNotAPlugin (void) { return 42; }

#endif
