// The main() of every benchmark program: Google Benchmark with JUCE's message
// manager alive, since graphs and plug-ins post change messages while they run, and a
// temporary HOME, since a processor keeps its stores there.

#include <juce_gui_basics/juce_gui_basics.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

int main (int argc, char** argv)
{
    char pattern[] = "/tmp/varnibox-bench-home-XXXXXX";
    const char* home = mkdtemp (pattern);
    if (home == nullptr)
        return 2;
    setenv ("HOME", home, 1);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;

        benchmark::Initialize (&argc, argv);
        if (benchmark::ReportUnrecognizedArguments (argc, argv))
            result = 1;
        else
            benchmark::RunSpecifiedBenchmarks();

        benchmark::Shutdown();
    }

    juce::File (juce::String::fromUTF8 (home)).deleteRecursively();
    return result;
}
