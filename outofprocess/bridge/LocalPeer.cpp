#include "outofprocess/bridge/LocalPeer.h"

#include <juce_core/juce_core.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace varnibox::LocalPeer
{

namespace
{

// The kernel table's code for a listening socket, as printed in hex in its st column.
constexpr int tcpListenState = 0x0A;

/** An endpoint as the kernel's table prints it: the address as the hex of its bytes in
    memory order, read as 32-bit host words (4 of them for tcp6), and the port. */
struct TableEndpoint
{
    juce::uint32 words[4] {};
    int numWords = 0;
    // The port is printed as a plain hex number in host order, e.g. 1F90 for 8080.
    int port = 0;
};

bool parseEndpoint (const char* text, TableEndpoint& out)
{
    const char* colon = std::strchr (text, ':');

    if (colon == nullptr)
        return false;

    const auto hexLength = (int) (colon - text);

    // 8 hex digits for a tcp row, 32 for tcp6; any other length is refused rather than half read.
    if (hexLength != 8 && hexLength != 32)
        return false;

    out.numWords = hexLength / 8;

    for (int i = 0; i < out.numWords; ++i)
    {
        char word[9] {};
        std::memcpy (word, text + i * 8, 8);
        out.words[i] = (juce::uint32) std::strtoul (word, nullptr, 16);
    }

    out.port = (int) std::strtol (colon + 1, nullptr, 16);
    return true;
}

/** The IPv4 address an endpoint stands for (IPv4-mapped IPv6 included), in network order. */
std::optional<juce::uint32> ipv4Of (const TableEndpoint& e)
{
    if (e.numWords == 1)
        return e.words[0];

    // ::ffff:a.b.c.d is the IPv4-mapped form a tcp6 socket shows for IPv4 traffic; the IPv4
    // address is its last word.
    if (e.words[0] == 0 && e.words[1] == 0 && e.words[2] == htonl (0x0000ffff))
        return e.words[3];

    if (e.words[0] == 0 && e.words[1] == 0 && e.words[2] == 0 && e.words[3] == 0)
        return 0u;   // "::", every address

    return std::nullopt;
}

struct TableRow
{
    TableEndpoint local, remote;
    int state = 0;
    uid_t uid = 0;
};

/** Calls visit for every row of tcp and tcp6 until it returns true; gives that row. */
std::optional<TableRow> findRow (const std::function<bool (const TableRow&)>& matches)
{
    for (const char* path : { "/proc/net/tcp", "/proc/net/tcp6" })
    {
        FILE* table = std::fopen (path, "r");

        // A table that cannot be opened is skipped, so a system without tcp6 still searches tcp.
        if (table == nullptr)
            continue;

        char line[512];
        std::optional<TableRow> found;

        if (std::fgets (line, sizeof (line), table) != nullptr)   // the header
        {
            while (! found && std::fgets (line, sizeof (line), table) != nullptr)
            {
                char localText[64], remoteText[64];
                unsigned state = 0;
                // Only the endpoints, state and uid are kept; a row where sscanf fills fewer than
                // four fields is skipped.
                unsigned long uid = 0;

                // sl local rem st tx:rx tr:when retrnsmt uid ...
                if (std::sscanf (line, " %*s %63s %63s %x %*s %*s %*s %lu", localText, remoteText, &state, &uid) != 4)
                    continue;

                TableRow row;
                row.state = (int) state;
                row.uid = (uid_t) uid;

                if (parseEndpoint (localText, row.local) && parseEndpoint (remoteText, row.remote) && matches (row))
                    found = row;
            }
        }

        std::fclose (table);

        if (found)
            return found;
    }

    return std::nullopt;
}

std::optional<sockaddr_in> ipv4Name (int fd, bool peer)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof (storage);

    if ((peer ? ::getpeername (fd, (sockaddr*) &storage, &length)
              : ::getsockname (fd, (sockaddr*) &storage, &length)) != 0)
        return std::nullopt;

    if (storage.ss_family == AF_INET)
        return *reinterpret_cast<sockaddr_in*> (&storage);

    if (storage.ss_family == AF_INET6)
    {
        const auto& v6 = *reinterpret_cast<sockaddr_in6*> (&storage);

        // A plain IPv6 address is refused: only IPv4 and IPv4-mapped addresses are checked for
        // loopback here.
        if (! IN6_IS_ADDR_V4MAPPED (&v6.sin6_addr))
            return std::nullopt;

        sockaddr_in v4 {};
        v4.sin_family = AF_INET;
        v4.sin_port = v6.sin6_port;
        std::memcpy (&v4.sin_addr.s_addr, v6.sin6_addr.s6_addr + 12, 4);
        return v4;
    }

    return std::nullopt;
}

bool isLoopback (juce::uint32 networkOrderAddress)
{
    return (ntohl (networkOrderAddress) >> 24) == 127;
}

} // namespace

std::optional<uid_t> uidOfLoopbackListener (int port)
{
    const auto row = findRow ([port] (const TableRow& r)
    {
        if (r.state != tcpListenState || r.local.port != port)
            return false;

        const auto address = ipv4Of (r.local);
        return address && (*address == 0 || *address == htonl (INADDR_LOOPBACK));
    });

    if (row)
        return row->uid;

    return std::nullopt;
}

std::optional<uid_t> uidOfLoopbackPeer (int connectedSocketFd)
{
    const auto ours = ipv4Name (connectedSocketFd, false);
    const auto theirs = ipv4Name (connectedSocketFd, true);

    if (! ours || ! theirs || ! isLoopback (theirs->sin_addr.s_addr))
        return std::nullopt;

    // The far end's own row: its local endpoint is our peer, its remote one is us.
    const auto row = findRow ([&] (const TableRow& r)
    {
        // Listening rows are skipped: a listener on the peer's port has a zero remote endpoint and
        // must not be taken for the connection.
        if (r.state == tcpListenState)
            return false;

        const auto local = ipv4Of (r.local);
        const auto remote = ipv4Of (r.remote);

        return local && remote
            && *local == theirs->sin_addr.s_addr && r.local.port == ntohs (theirs->sin_port)
            && *remote == ours->sin_addr.s_addr && r.remote.port == ntohs (ours->sin_port);
    });

    if (row)
        return row->uid;

    return std::nullopt;
}

} // namespace varnibox::LocalPeer
