// A bridged pass-through node's block round trip (our client, our bridge program and the
// test gain at unity), against the floor of the pipe protocol itself (two plain programs
// doing the same writes, reads and acks with no plug-in) and a raw pipe ping-pong of the
// same bytes. Prints median and p99 per block in microseconds and both ratios.
// Goals: median at most 1.3 x the protocol floor; p99 under 133 us (10% of 64 samples at 48 kHz).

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

void bridgedPassThroughBlock (benchmark::State& state)
{
    const int samples = (int) state.range (0);

    // The bridge program lives where the client starts it: in this run's temporary HOME.
    const auto program = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                             .getChildFile ("VELK").getChildFile ("Relaybox");
    program.getParentDirectory().createDirectory();

    // The audio pipes too stay inside this run's HOME.
    const auto runtime = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("run");
    ::mkdir (runtime.getFullPathName().toRawUTF8(), 0700);
    ::setenv ("XDG_RUNTIME_DIR", runtime.getFullPathName().toRawUTF8(), 1);
    juce::File (VARNIBOX_COMPANION_Relaybox).copyFileTo (program);
    ::chmod (program.getFullPathName().toRawUTF8(), 0700);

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

    for (auto pid : varnibox::BridgeLauncher::runningChildren())
    {
        ::kill (pid, SIGTERM);
        int status = 0;
        ::waitpid (pid, &status, 0);
    }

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

} // namespace

BENCHMARK (bridgedPassThroughBlock)->Arg (64)->Arg (512)->Iterations (1)->UseManualTime()->Unit (benchmark::kMicrosecond);
