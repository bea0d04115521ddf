// A bridged pass-through node's block round trip (our client, our bridge program and the
// test gain at unity), against the floor of the pipe protocol itself (two plain programs
// doing the same writes, reads and acks with no plug-in) and a raw pipe ping-pong of the
// same bytes. Prints median and p99 per block in microseconds and both ratios.
// Goals: median at most 1.3 x the protocol floor; p99 under 133 us (10% of 64 samples at 48 kHz).
// Also times creating a bridged instance of a plug-in with 1000 parameters against creating
// the same plug-in in process, and prints the ratio.

#include "outofprocess/bridge/BridgeLauncher.h"
#include "outofprocess/bridge/BridgePluginInstance.h"
#include "tests/support/TestArtefacts.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr int numBlocks = 4000;
constexpr int warmUpBlocks = 200;

struct Distribution
{
    double medianUs = 0, p99Us = 0;
};

Distribution distributionOf (std::vector<double> us)
{
    std::sort (us.begin(), us.end());
    return { us[us.size() / 2], us[std::min (us.size() - 1, us.size() * 99 / 100)] };
}

/** Runs the plain floor programs and reads their one-line answer. */
Distribution floorOf (const char* mode, int samples)
{
    const auto command = std::string (BRIDGE_FLOOR_CLIENT) + " " + mode + " 2 " + std::to_string (samples) + " "
                       + std::to_string (numBlocks);
    Distribution d;

    if (auto* pipe = ::popen (command.c_str(), "r"))
    {
        char line[512] = {};

        if (std::fgets (line, sizeof (line), pipe) != nullptr)
        {
            const std::string text (line);
            auto field = [&text] (const char* name)
            {
                const auto at = text.find (name);
                return at == std::string::npos ? 0.0 : std::atof (text.c_str() + at + std::strlen (name));
            };
            d = { field ("median_us="), field ("p99_us=") };
        }

        ::pclose (pipe);
    }

    return d;
}

int freePort()
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const int candidate = 45000 + (int) ((::getpid() * 17 + attempt * 211) % 15000);
        juce::StreamingSocket probe;

        if (probe.createListener (candidate, "127.0.0.1"))
            return candidate;
    }

    return 0;
}

/** Puts our bridge program where the client starts it, and the audio pipes, into this
    run's temporary HOME. */
void installBridgeProgram()
{
    const auto program = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                             .getChildFile ("VELK").getChildFile ("Relaybox");
    program.getParentDirectory().createDirectory();

    // The audio pipes too stay inside this run's HOME.
    const auto runtime = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("run");
    ::mkdir (runtime.getFullPathName().toRawUTF8(), 0700);
    ::setenv ("XDG_RUNTIME_DIR", runtime.getFullPathName().toRawUTF8(), 1);
    juce::File (VARNIBOX_COMPANION_Relaybox).copyFileTo (program);
    ::chmod (program.getFullPathName().toRawUTF8(), 0700);
}

void stopOurBridges()
{
    for (auto pid : varnibox::BridgeLauncher::runningChildren())
    {
        ::kill (pid, SIGTERM);
        int status = 0;
        ::waitpid (pid, &status, 0);
    }
}

void bridgedPassThroughBlock (benchmark::State& state)
{
    const int samples = (int) state.range (0);
    installBridgeProgram();

    auto options = varnibox::BridgeClientOptions::forPort (freePort());
    juce::PluginDescription d;
    auto node = std::make_unique<varnibox::BridgePluginInstance> (d, VARNIBOX_ARTEFACT_VbxTestGain_VST3, options);

    if (! node->isCreated() || node->hasAudioPipeFailed())
    {
        state.SkipWithError ("the bridged test gain did not start");
        return;
    }

    node->prepareToPlay (48000.0, samples);
    juce::AudioBuffer<float> buffer (2, samples);
    juce::MidiBuffer midi;
    std::vector<double> us;
    us.reserve (numBlocks);

    for (auto _ : state)
    {
        for (int block = 0; block < warmUpBlocks + numBlocks; ++block)
        {
            buffer.clear();
            buffer.setSample (0, 0, 0.5f);
            const auto start = std::chrono::steady_clock::now();
            node->processBlock (buffer, midi);
            const auto took = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();

            if (block >= warmUpBlocks)
                us.push_back (took);
        }

        state.SetIterationTime (1.0e-6 * (double) us.size());   // nominal; the counters carry the results
    }

    const bool failed = node->hasAudioPipeFailed() || buffer.getSample (0, 0) != 0.5f;
    node.reset();
    stopOurBridges();

    if (failed)
    {
        state.SkipWithError ("the pipe failed or the pass-through changed the audio");
        return;
    }

    const auto bridged = distributionOf (us);
    const auto protocolFloor = floorOf ("protocol", samples);
    const auto pingPong = floorOf ("pingpong", samples);

    state.counters["median_us"] = bridged.medianUs;
    state.counters["p99_us"] = bridged.p99Us;
    state.counters["floor_median_us"] = protocolFloor.medianUs;
    state.counters["floor_p99_us"] = protocolFloor.p99Us;
    state.counters["pingpong_median_us"] = pingPong.medianUs;
    state.counters["x_floor"] = protocolFloor.medianUs > 0 ? bridged.medianUs / protocolFloor.medianUs : 0.0;
    state.counters["x_pingpong"] = pingPong.medianUs > 0 ? bridged.medianUs / pingPong.medianUs : 0.0;
    state.counters["goal_median_met"] = protocolFloor.medianUs > 0 && bridged.medianUs <= 1.3 * protocolFloor.medianUs ? 1 : 0;
    state.counters["goal_p99_met"] = bridged.p99Us < 133.0 ? 1 : 0;
}

double msSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}

void creationWith1000Parameters (benchmark::State& state)
{
    installBridgeProgram();
    const auto options = varnibox::BridgeClientOptions::forPort (freePort());
    const juce::String file (VARNIBOX_ARTEFACT_VbxTestManyParams_VST3);

    juce::VST3PluginFormat vst3;
    juce::OwnedArray<juce::PluginDescription> types;
    vst3.findAllTypesForFile (types, file);

    if (types.isEmpty())
    {
        state.SkipWithError ("the test plug-in with 1000 parameters did not load");
        return;
    }

    // Started once before timing: the bridge program's own start is not the creation's cost.
    {
        juce::PluginDescription d;
        const varnibox::BridgePluginInstance first (d, file, options);

        if (! first.isCreated())
        {
            state.SkipWithError ("the bridge did not create the test plug-in");
            return;
        }
    }

    std::vector<double> bridgedMs, inProcessMs;
    bool complete = true;

    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        juce::PluginDescription d;
        auto bridged = std::make_unique<varnibox::BridgePluginInstance> (d, file, options);
        bridgedMs.push_back (msSince (start));
        complete = complete && bridged->isCreated() && bridged->getParameters().size() >= 1000;   // + the host's bypass
        bridged.reset();

        start = std::chrono::steady_clock::now();
        juce::String error;
        auto local = vst3.createInstanceFromDescription (*types.getFirst(), 48000.0, 512, error);
        inProcessMs.push_back (msSince (start));
        complete = complete && local != nullptr && local->getParameters().size() >= 1000;
        local.reset();

        state.SetIterationTime (1.0e-3 * bridgedMs.back());
    }

    stopOurBridges();

    if (! complete)
    {
        state.SkipWithError ("an instance came without its 1000 parameters");
        return;
    }

    auto median = [] (std::vector<double> v) { std::sort (v.begin(), v.end()); return v[v.size() / 2]; };
    const auto bridged = median (bridgedMs), inProcess = median (inProcessMs);
    state.counters["bridged_ms"] = bridged;
    state.counters["in_process_ms"] = inProcess;
    state.counters["x_in_process"] = inProcess > 0 ? bridged / inProcess : 0.0;
}

} // namespace

BENCHMARK (creationWith1000Parameters)->Iterations (5)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (bridgedPassThroughBlock)->Arg (64)->Arg (512)->Iterations (1)->UseManualTime()->Unit (benchmark::kMicrosecond);
