#pragma once

#include <chrono>

namespace varnibox::bench
{

/** Wall-clock seconds that one call of fn takes. */
template <typename Fn>
double secondsFor (Fn&& fn)
{
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

} // namespace varnibox::bench
