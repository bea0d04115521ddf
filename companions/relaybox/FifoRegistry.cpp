#include "companions/relaybox/FifoRegistry.h"

#include <mutex>
#include <set>

#include <unistd.h>

namespace varnibox::relaybox::FifoRegistry
{

namespace
{
std::mutex mutex;
std::set<int>& indexes()
{
    static std::set<int> registered;
    return registered;
}
} // namespace

void add (int pipeIndex)
{
    const std::lock_guard<std::mutex> lock (mutex);
    indexes().insert (pipeIndex);
}

void remove (int pipeIndex)
{
    const std::lock_guard<std::mutex> lock (mutex);
    indexes().erase (pipeIndex);
}

void unlinkAll()
{
    const std::lock_guard<std::mutex> lock (mutex);

    for (const int index : indexes())
    {
        ::unlink (AudioPipe::inputFifo (index).getFullPathName().toRawUTF8());
        ::unlink (AudioPipe::outputFifo (index).getFullPathName().toRawUTF8());
    }
}

} // namespace varnibox::relaybox::FifoRegistry
