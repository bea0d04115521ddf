// libFuzzer target for the state-chunk reader, through the host's restore (which also
// reads the stored A/B side). Input that starts with '<' is XML text, framed here as a host would hand it over
// (so the fixtures' XML seeds the corpus); anything else is passed on as raw chunk bytes.

#include "base/ProcessStores.h"
#include "processor/QuadrixFilter.h"
#include "processor/StateChunk.h"
#include "tests/fuzz/FuzzHome.h"

#include <cstdint>

namespace
{

varnibox::QuadrixFilter* processor = nullptr;

juce::MemoryBlock frame (const uint8_t* data, size_t size)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt ((int) varnibox::StateChunk::magicNumber);
    out.writeInt ((int) size);
    out.write (data, size);
    out.writeByte (0);
    return block;
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    varnibox::fuzz::startJuceInTemporaryHome();
    varnibox::ProcessStores::configureSettings (varnibox::Edition::effect());
    processor = new varnibox::QuadrixFilter (varnibox::Edition::effect());    // lives for the whole run
    processor->prepareToPlay (44100.0, 64);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto chunk = size > 0 && data[0] == '<' ? frame (data, size) : juce::MemoryBlock (data, size);

    processor->setStateInformation (chunk.getData(), (int) chunk.getSize());

    juce::MemoryBlock written;
    processor->getStateInformation (written);

    if (processor->loadStateInformation (written.getData(), written.getSize()).failed())
        __builtin_trap();             // what we write must always read back

    varnibox::fuzz::dispatchPendingMessages();
    return 0;
}
