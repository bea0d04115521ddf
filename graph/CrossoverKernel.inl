// The body of the crossover's split, included by each instruction-set build of it; see
// CrossoverKernel.h. Every name here has internal linkage.

#include "graph/CrossoverKernel.h"

namespace varnibox::crossover
{
namespace
{

/** Vectors of two and of four samples (typedefs: GCC takes no vector size on a template's
    own type). */
template <typename Sample> struct Lanes;

template <> struct Lanes<float>
{
    typedef float Pair __attribute__ ((vector_size (8)));
    typedef float Quad __attribute__ ((vector_size (16)));
};

template <> struct Lanes<double>
{
    typedef double Pair __attribute__ ((vector_size (16)));
    typedef double Quad __attribute__ ((vector_size (32)));
};

/** Section 0 runs both channels in the two lanes of one vector; sections 1 and 2 run
    together in four lanes (1 left, 1 right, 2 left, 2 right). Per lane the operations and
    their order are those of a single channel's section, so each channel's result is the
    same in every build. */
template <typename Sample>
void splitBlock (SplitState& state, Sample* const* channels, int numSamples, const Sample* gains) noexcept
{
    using Pair = Lanes<double>::Pair;
    using Quad = Lanes<double>::Quad;
    using SamplePair = typename Lanes<Sample>::Pair;
    using SampleQuad = typename Lanes<Sample>::Quad;

    const auto& k0 = state.coefficients[0];
    const auto& k1 = state.coefficients[1];
    const auto& k2 = state.coefficients[2];
    const auto& h0 = state.history[0];
    const auto& h1 = state.history[1];
    const auto& h2 = state.history[2];

    const Pair b0 { k0.b0, k0.b0 }, b1 { k0.b1, k0.b1 }, b2 { k0.b2, k0.b2 }, a1 { k0.a1, k0.a1 }, a2 { k0.a2, k0.a2 };
    Pair x1 { h0[0].x1, h0[1].x1 }, x2 { h0[0].x2, h0[1].x2 }, y1 { h0[0].y1, h0[1].y1 }, y2 { h0[0].y2, h0[1].y2 };

    const Quad qb0 { k1.b0, k1.b0, k2.b0, k2.b0 }, qb1 { k1.b1, k1.b1, k2.b1, k2.b1 }, qb2 { k1.b2, k1.b2, k2.b2, k2.b2 },
               qa1 { k1.a1, k1.a1, k2.a1, k2.a1 }, qa2 { k1.a2, k1.a2, k2.a2, k2.a2 };
    Quad qx1 { h1[0].x1, h1[1].x1, h2[0].x1, h2[1].x1 }, qx2 { h1[0].x2, h1[1].x2, h2[0].x2, h2[1].x2 },
         qy1 { h1[0].y1, h1[1].y1, h2[0].y1, h2[1].y1 }, qy2 { h1[0].y2, h1[1].y2, h2[0].y2, h2[1].y2 };

    // Bands 1 and 3 are the sections' outputs, bands 2 and 4 what each section left out.
    const SampleQuad sectionGains { gains[0], gains[0], gains[2], gains[2] };
    const SampleQuad restGains { gains[1], gains[1], gains[3], gains[3] };

    Sample* const c0 = channels[0]; Sample* const c1 = channels[1];
    Sample* const c2 = channels[2]; Sample* const c3 = channels[3];
    Sample* const c4 = channels[4]; Sample* const c5 = channels[5];
    Sample* const c6 = channels[6]; Sample* const c7 = channels[7];

    for (int i = 0; i < numSamples; ++i)
    {
        const SamplePair in { c0[i], c1[i] };
        const Pair x = __builtin_convertvector (in, Pair);
        const Pair y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;  x1 = x;
        y2 = y1;  y1 = y;

        const SamplePair low = __builtin_convertvector (y, SamplePair);
        const SamplePair high = in - low;
        const SampleQuad halves { low[0], low[1], high[0], high[1] };

        const Quad q = __builtin_convertvector (halves, Quad);
        const Quad z = qb0 * q + qb1 * qx1 + qb2 * qx2 - qa1 * qy1 - qa2 * qy2;
        qx2 = qx1;  qx1 = q;
        qy2 = qy1;  qy1 = z;

        const SampleQuad sections = __builtin_convertvector (z, SampleQuad);
        const SampleQuad outSections = sections * sectionGains;
        const SampleQuad outRests = (halves - sections) * restGains;

        c0[i] = outSections[0];  c1[i] = outSections[1];
        c4[i] = outSections[2];  c5[i] = outSections[3];
        c2[i] = outRests[0];     c3[i] = outRests[1];
        c6[i] = outRests[2];     c7[i] = outRests[3];
    }

    auto& s0 = state.history[0];
    auto& s1 = state.history[1];
    auto& s2 = state.history[2];
    s0[0] = { x1[0], x2[0], y1[0], y2[0] };      s0[1] = { x1[1], x2[1], y1[1], y2[1] };
    s1[0] = { qx1[0], qx2[0], qy1[0], qy2[0] };  s1[1] = { qx1[1], qx2[1], qy1[1], qy2[1] };
    s2[0] = { qx1[2], qx2[2], qy1[2], qy2[2] };  s2[1] = { qx1[3], qx2[3], qy1[3], qy2[3] };
}

} // namespace
} // namespace varnibox::crossover
