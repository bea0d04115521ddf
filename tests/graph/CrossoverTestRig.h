#pragma once

#include "graph/CrossoverFilter.h"

#include <cmath>
#include <complex>

namespace varnibox::test
{

/** The parameter value whose split lies at frequencyHz (inverse of 16 * 1375^v). */
inline float crossoverValueFor (double frequencyHz)
{
    return (float) (std::log (frequencyHz / 16.0) / std::log (1375.0));
}

/** |H(e^jw)| of a section at frequencyHz, evaluated from its coefficients. */
inline double magnitudeAt (const CrossoverFilter::BiquadCoefficients& k, double frequencyHz, double sampleRateHz)
{
    const auto z1 = std::polar (1.0, -2.0 * juce::MathConstants<double>::pi * frequencyHz / sampleRateHz);
    const auto z2 = z1 * z1;
    return std::abs ((k.b0 + k.b1 * z1 + k.b2 * z2) / (1.0 + k.a1 * z1 + k.a2 * z2));
}

/** An eight-channel buffer with `left` and `right` on channels 0 and 1, the rest silent. */
template <typename Sample, typename Fn>
juce::AudioBuffer<Sample> makeCrossoverInput (int numSamples, Fn&& leftRight)
{
    juce::AudioBuffer<Sample> buffer (CrossoverFilter::numOutputChannels, numSamples);
    buffer.clear();

    for (int i = 0; i < numSamples; ++i)
    {
        const auto [left, right] = leftRight (i);
        buffer.setSample (0, i, (Sample) left);
        buffer.setSample (1, i, (Sample) right);
    }

    return buffer;
}

/** White noise in [-1, 1), different on the two channels, reproducible. */
template <typename Sample>
juce::AudioBuffer<Sample> makeNoise (int numSamples, juce::int64 seed = 1234)
{
    juce::Random random (seed);
    return makeCrossoverInput<Sample> (numSamples, [&random] (int)
    {
        const double l = random.nextDouble() * 2.0 - 1.0;
        const double r = random.nextDouble() * 2.0 - 1.0;
        return std::pair<double, double> { l, r };
    });
}

/** Runs the buffer through the crossover in blocks of at most blockSize samples. */
template <typename Sample>
void renderInBlocks (CrossoverFilter& crossover, juce::AudioBuffer<Sample>& buffer, int blockSize)
{
    juce::MidiBuffer midi;

    for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
    {
        const int n = juce::jmin (blockSize, buffer.getNumSamples() - start);
        juce::AudioBuffer<Sample> block (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, n);
        crossover.processBlock (block, midi);
    }
}

/** How a host sets a parameter it has mapped: the plain value, and no listener hears of it. */
inline void setLikeAHost (juce::AudioProcessorParameter& parameter, float normalisedValue)
{
    parameter.setValue (normalisedValue);
}

/** Processes one short block of silence, so requested designs are applied. */
inline void processOneBlock (CrossoverFilter& crossover, int numSamples = 32)
{
    juce::AudioBuffer<float> buffer (CrossoverFilter::numOutputChannels, numSamples);
    buffer.clear();
    juce::MidiBuffer midi;
    crossover.processBlock (buffer, midi);
}

} // namespace varnibox::test
