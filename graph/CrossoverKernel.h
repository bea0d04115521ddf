#pragma once

// The crossover's per-sample work on plain data. It is compiled twice, for the baseline
// instruction set and for AVX, and split() picks one once per process; nothing here may
// include JUCE, or an AVX copy of one of its inline functions could serve the whole program.

namespace varnibox::crossover
{

/** One low-pass section's coefficients, a0 normalised to 1. */
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

/** One channel's history of one section (direct form I). */
struct History
{
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
};

constexpr int numSplits = 3;

/** The three sections: their coefficients, shared by left and right, and per section the
    left (0) and right (1) histories. Split 0 divides low from high, 1 splits the low half,
    2 the high half. */
struct SplitState
{
    Biquad coefficients[numSplits];
    History history[numSplits][2];
};

/** Splits the stereo input on channels 0/1 into four bands on channels 0..7 (band k on
    2k, 2k+1), each band scaled by its gain. Every channel is read and written at the same
    sample index only; both inputs of a sample are read before its outputs are written.
    In single precision each section's output is rounded to float before it is used
    further.  [[ audio_thread ]] */
void split (SplitState&, float* const* channels, int numSamples, const float* gains) noexcept;
void split (SplitState&, double* const* channels, int numSamples, const double* gains) noexcept;

/** The two builds split() chooses between, callable directly to compare them. splitAvx
    needs a processor with AVX (see usesAvx).  [[ audio_thread ]] */
void splitBaseline (SplitState&, float* const* channels, int numSamples, const float* gains) noexcept;
void splitBaseline (SplitState&, double* const* channels, int numSamples, const double* gains) noexcept;
void splitAvx (SplitState&, float* const* channels, int numSamples, const float* gains) noexcept;
void splitAvx (SplitState&, double* const* channels, int numSamples, const double* gains) noexcept;

/** Whether split() runs the AVX build here. The first call asks the processor; make it
    before the audio thread's first split.  [[ any thread ]] */
bool usesAvx() noexcept;

} // namespace varnibox::crossover
