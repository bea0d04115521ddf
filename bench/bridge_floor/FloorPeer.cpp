// The bridge's end of the floor: serves blocks on two FIFOs until end-of-file.
//   bridge_floor_peer <in fifo> <out fifo> <protocol|pingpong>
// protocol: the bridge's sequence (header, each channel then an ack byte, MIDI count,
// then each channel back waiting for the client's ack, MIDI count), the audio untouched.
// pingpong: the same bytes, one read of the whole block and one write back.

#include "FloorIo.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>

int main (int argc, char** argv)
{
    if (argc != 4)
        return 64;

    const bool pingPong = std::strcmp (argv[3], "pingpong") == 0;
    const int in = ::open (argv[1], O_RDONLY);
    const int out = ::open (argv[2], O_WRONLY);

    if (in < 0 || out < 0)
        return 1;

    std::vector<char> samples;
    unsigned char header[floorio::headerBytes];

    for (;;)
    {
        if (! floorio::readAll (in, header, sizeof (header)))
            return 0;   // the client is done

        int32_t channels, numSamples;
        std::memcpy (&channels, header, 4);
        std::memcpy (&numSamples, header + 4, 4);

        if (channels < 0 || channels > 64 || numSamples < 0 || numSamples > (1 << 20))
            return 2;

        const size_t channelBytes = (size_t) numSamples * 4;
        samples.resize ((size_t) channels * channelBytes + 4);
        const unsigned char ack = 1;
        unsigned char clientAck;

        if (pingPong)
        {
            // Audio and the MIDI count in one read, all of it back in one write.
            if (! floorio::readAll (in, samples.data(), samples.size())
                || ! floorio::writeAll (out, samples.data(), samples.size()))
                return 1;
            continue;
        }

        for (int ch = 0; ch < channels; ++ch)
            if (! floorio::readAll (in, samples.data() + ch * channelBytes, channelBytes) || ! floorio::writeAll (out, &ack, 1))
                return 1;

        int32_t midiBytes;
        if (! floorio::readAll (in, &midiBytes, 4) || midiBytes != 0)
            return 1;

        for (int ch = 0; ch < channels; ++ch)
            if (! floorio::writeAll (out, samples.data() + ch * channelBytes, channelBytes) || ! floorio::readAll (in, &clientAck, 1))
                return 1;

        const int32_t none = 0;
        if (! floorio::writeAll (out, &none, 4))
            return 1;
    }
}
