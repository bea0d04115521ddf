#pragma once

// Blocking transfers of exactly n bytes on a FIFO; both floor programs use them.

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <unistd.h>

namespace floorio
{

inline bool readAll (int fd, void* dest, size_t n)
{
    auto* p = static_cast<char*> (dest);
    while (n > 0)
    {
        const auto got = ::read (fd, p, n);
        if (got > 0) { p += got; n -= (size_t) got; }
        else if (! (got < 0 && errno == EINTR)) return false;
    }
    return true;
}

inline bool writeAll (int fd, const void* src, size_t n)
{
    const auto* p = static_cast<const char*> (src);
    while (n > 0)
    {
        const auto put = ::write (fd, p, n);
        if (put > 0) { p += put; n -= (size_t) put; }
        else if (! (put < 0 && errno == EINTR)) return false;
    }
    return true;
}

// The modes both ends agree on.
enum Mode : int32_t { protocol = 0, pingPong = 1 };

constexpr int headerBytes = 8 + 75;

} // namespace floorio
