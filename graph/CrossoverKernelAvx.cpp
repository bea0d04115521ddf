// The crossover's split built for AVX (this file alone is compiled with -mavx).

#include "graph/CrossoverKernel.inl"

namespace varnibox::crossover
{

void splitAvx (SplitState& state, float* const* channels, int numSamples, const float* gains) noexcept
{
    splitBlock (state, channels, numSamples, gains);
}

void splitAvx (SplitState& state, double* const* channels, int numSamples, const double* gains) noexcept
{
    splitBlock (state, channels, numSamples, gains);
}

} // namespace varnibox::crossover
