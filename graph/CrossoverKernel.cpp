#include "graph/CrossoverKernel.inl"

namespace varnibox::crossover
{

void splitBaseline (SplitState& state, float* const* channels, int numSamples, const float* gains) noexcept
{
    splitBlock (state, channels, numSamples, gains);
}

void splitBaseline (SplitState& state, double* const* channels, int numSamples, const double* gains) noexcept
{
    splitBlock (state, channels, numSamples, gains);
}

// AVX runs the two inner sections' four lanes in one instruction each, where the baseline
// needs two. Asked once: the answer holds for the life of the process.
bool usesAvx() noexcept
{
   #if defined (__x86_64__) || defined (__i386__)
    static const bool supported = __builtin_cpu_supports ("avx");
    return supported;
   #else
    return false;
   #endif
}

void split (SplitState& state, float* const* channels, int numSamples, const float* gains) noexcept
{
    if (usesAvx())
        splitAvx (state, channels, numSamples, gains);
    else
        splitBaseline (state, channels, numSamples, gains);
}

void split (SplitState& state, double* const* channels, int numSamples, const double* gains) noexcept
{
    if (usesAvx())
        splitAvx (state, channels, numSamples, gains);
    else
        splitBaseline (state, channels, numSamples, gains);
}

} // namespace varnibox::crossover
