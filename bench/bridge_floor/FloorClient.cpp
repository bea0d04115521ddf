// The client's end of the floor: starts bridge_floor_peer on two fresh FIFOs, sends
// blocks and prints the median and 99th percentile time per block in microseconds.
//   bridge_floor_client <protocol|pingpong> <channels> <samples> <blocks> [--split-header]
// protocol: the audio pipe's sequence of writes, reads and one-byte acks; with
// --split-header the counts and each play-head field go as writes of their own.
// pingpong: the same bytes in one write each way.
// Output: one line "mode=... channels=C samples=N blocks=B median_us=... p99_us=...".

#include "FloorIo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// Declared here so posix_spawn can hand the peer this process's own environment.
extern char** environ;

namespace
{

// The play head's field sizes, in the order they go.
constexpr int playHeadFields[] = { 8, 4, 4, 8, 8, 8, 8, 8, 1, 1, 8, 8, 1 };

// Unsplit, the whole header goes in one write of floorio::headerBytes (8 + 75 = 83 bytes). Split,
// it goes as the two 4-byte counts and then one write per play-head field; those fields add up to
// 75 bytes, so both paths send the same 83 bytes.
bool sendHeader (int fd, const unsigned char* header, bool split)
{
    if (! split)
        return floorio::writeAll (fd, header, floorio::headerBytes);

    if (! floorio::writeAll (fd, header, 4) || ! floorio::writeAll (fd, header + 4, 4))
        return false;

    int offset = 8;
    for (const int size : playHeadFields)
    {
        if (! floorio::writeAll (fd, header + offset, (size_t) size))
            return false;
        offset += size;
    }
    return true;
}

} // namespace

int main (int argc, char** argv)
{
    // Exit code 64 marks bad arguments here, and again for the range check below.
    if (argc < 5)
    {
        std::fprintf (stderr, "usage: bridge_floor_client <protocol|pingpong> <channels> <samples> <blocks> [--split-header]\n");
        return 64;
    }

    const std::string mode = argv[1];
    const bool pingPong = mode == "pingpong";
    const int channels = std::atoi (argv[2]);
    const int numSamples = std::atoi (argv[3]);
    const int blocks = std::atoi (argv[4]);
    const bool split = argc > 5 && std::strcmp (argv[5], "--split-header") == 0;

    // These limits match what the peer accepts, except that the peer also takes zero. Requiring at
    // least one block keeps the list of times from being empty.
    if (channels < 1 || channels > 64 || numSamples < 1 || numSamples > (1 << 20) || blocks < 1)
        return 64;

    // mkdtemp replaces the XXXXXX in place, so the buffer then holds the directory's actual path.
    char dirTemplate[] = "/tmp/bridge-floor-XXXXXX";
    if (::mkdtemp (dirTemplate) == nullptr)
        return 1;

    const std::string dir = dirTemplate, inPath = dir + "/in", outPath = dir + "/out";
    if (::mkfifo (inPath.c_str(), 0600) != 0 || ::mkfifo (outPath.c_str(), 0600) != 0)
        return 1;

    // The peer reads from inPath and writes to outPath, the reverse of this end.
    const char* peerArgs[] = { BRIDGE_FLOOR_PEER, inPath.c_str(), outPath.c_str(), pingPong ? "pingpong" : "protocol", nullptr };
    pid_t peer = -1;
    if (posix_spawn (&peer, BRIDGE_FLOOR_PEER, nullptr, nullptr, const_cast<char**> (peerArgs), environ) != 0)
        return 1;

    // Opening a FIFO blocks until its other end is opened. The peer opens its input first and then
    // its output, so this end must open in the same order; the other order leaves both programs
    // waiting forever.
    const int out = ::open (inPath.c_str(), O_WRONLY);   // the peer's input
    const int in = ::open (outPath.c_str(), O_RDONLY);

    // Each sample is a 4-byte float. For example, 2 channels of 512 samples give 4096 bytes, and
    // the 4-byte MIDI count makes a buffer of 4100.
    const size_t channelBytes = (size_t) numSamples * 4;
    std::vector<char> samples ((size_t) channels * channelBytes + 4, 0);
    std::vector<char> back (samples.size());
    unsigned char header[floorio::headerBytes] = {};
    // The channel and sample counts go in host byte order, which the peer reads back the same way.
    // The play-head bytes stay zero.
    std::memcpy (header, &channels, 4);
    std::memcpy (header + 4, &numSamples, 4);

    std::vector<double> microseconds;
    microseconds.reserve ((size_t) blocks);
    bool ok = in >= 0 && out >= 0;

    for (int block = 0; ok && block < blocks; ++block)
    {
        // Each block's time covers its whole round trip, acks included.
        const auto start = std::chrono::steady_clock::now();
        const unsigned char one = 1;
        unsigned char ack;

        if (pingPong)
        {
            // The zeroed tail of the buffer serves as the MIDI count, so the peer's echo is the
            // same samples.size() bytes.
            ok = floorio::writeAll (out, header, sizeof (header))
              && floorio::writeAll (out, samples.data(), samples.size())
              && floorio::readAll (in, back.data(), back.size());
        }
        else
        {
            // After each channel, wait for the peer's 1-byte ack before sending the next one.
            ok = sendHeader (out, header, split);

            for (int ch = 0; ok && ch < channels; ++ch)
                ok = floorio::writeAll (out, samples.data() + ch * channelBytes, channelBytes) && floorio::readAll (in, &ack, 1);

            // A nonzero count makes the peer quit with an error.
            const int32_t midiBytes = 0;
            ok = ok && floorio::writeAll (out, &midiBytes, 4);

            // The peer sends each channel back and waits for this ack before it sends the next.
            for (int ch = 0; ok && ch < channels; ++ch)
                ok = floorio::readAll (in, back.data() + ch * channelBytes, channelBytes) && floorio::writeAll (out, &one, 1);

            int32_t returned;
            // The peer's closing MIDI count, always zero.
            ok = ok && floorio::readAll (in, &returned, 4);
        }

        microseconds.push_back (std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count());
    }

    ::close (out);
    ::close (in);
    // Closing out first gives the peer end-of-file on its next header read, so it returns and this
    // wait ends.
    int status = 0;
    ::waitpid (peer, &status, 0);
    ::unlink (inPath.c_str());
    ::unlink (outPath.c_str());
    ::rmdir (dir.c_str());

    if (! ok || microseconds.empty())
    {
        std::fprintf (stderr, "bridge_floor_client: the exchange failed\n");
        return 1;
    }

    std::sort (microseconds.begin(), microseconds.end());
    // The index is the quantile times the count, capped at the last entry. With 4000 blocks, the
    // median is entry 2000 and p99 is entry 3960.
    const auto at = [&] (double q) { return microseconds[std::min (microseconds.size() - 1, (size_t) (q * (double) microseconds.size()))]; };
    std::printf ("mode=%s%s channels=%d samples=%d blocks=%d median_us=%.2f p99_us=%.2f\n",
                 mode.c_str(), split ? "-split" : "", channels, numSamples, blocks, at (0.5), at (0.99));
    return 0;
}
