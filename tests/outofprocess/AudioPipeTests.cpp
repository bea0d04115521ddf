// The audio pipe's FIFOs: where they live, who may own them, and transfers that move
// exactly the bytes asked for or fail.

#include "outofprocess/bridge/AudioPipe.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <numeric>
#include <vector>

namespace varnibox
{
namespace
{

/** Points XDG_RUNTIME_DIR into this test's HOME, so every FIFO stays inside it. */
struct PrivateRuntimeDir
{
    PrivateRuntimeDir()
    {
        dir = test::testHome().getChildFile ("run").getNonexistentChildFile ("test", {});
        dir.getParentDirectory().createDirectory();
        dir.createDirectory();
        ::chmod (dir.getFullPathName().toRawUTF8(), 0700);
        ::setenv ("XDG_RUNTIME_DIR", dir.getFullPathName().toRawUTF8(), 1);
    }

    juce::File pipes() const   { return dir.getChildFile ("VELK"); }

    juce::File dir;
};

mode_t modeOf (const juce::File& f)
{
    struct stat info {};
    ::lstat (f.getFullPathName().toRawUTF8(), &info);
    return info.st_mode;
}

std::optional<uid_t> nobody()
{
    if (::geteuid() != 0)
        return std::nullopt;
    if (const auto* entry = ::getpwnam ("nobody"))
        return entry->pw_uid;
    return std::nullopt;
}

TEST (AudioPipeDirectory, IsMadePrivateAndRefusedWhenAnyoneElseCouldEnterIt)
{
    PrivateRuntimeDir runtime;

    EXPECT_EQ (AudioPipe::pipeDirectory(), runtime.pipes());
    EXPECT_TRUE (S_ISDIR (modeOf (runtime.pipes())));
    EXPECT_EQ (modeOf (runtime.pipes()) & 0777, 0700u);

    ::chmod (runtime.pipes().getFullPathName().toRawUTF8(), 0755);
    EXPECT_EQ (AudioPipe::pipeDirectory(), juce::File());

    // A link to a private directory is not the directory.
    runtime.pipes().deleteRecursively();
    const auto elsewhere = runtime.dir.getChildFile ("elsewhere");
    elsewhere.createDirectory();
    ::chmod (elsewhere.getFullPathName().toRawUTF8(), 0700);
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), runtime.pipes().getFullPathName().toRawUTF8()), 0);
    EXPECT_EQ (AudioPipe::pipeDirectory(), juce::File());

    ::unlink (runtime.pipes().getFullPathName().toRawUTF8());
    ASSERT_TRUE (runtime.pipes().replaceWithText ("x"));
    EXPECT_EQ (AudioPipe::pipeDirectory(), juce::File());

    if (const auto other = nobody())
    {
        runtime.pipes().deleteFile();
        runtime.pipes().createDirectory();
        ::chmod (runtime.pipes().getFullPathName().toRawUTF8(), 0700);
        ASSERT_EQ (::chown (runtime.pipes().getFullPathName().toRawUTF8(), *other, (gid_t) -1), 0);
        EXPECT_EQ (AudioPipe::pipeDirectory(), juce::File());
    }
}

TEST (AudioPipeDirectory, FallsBackToAPerUserTmpFolderWithoutAUsableRuntimeDir)
{
    const auto fallback = juce::File ("/tmp/VELK-" + juce::String ((int) ::geteuid()));
    const bool existedBefore = fallback.isDirectory();

    ::unsetenv ("XDG_RUNTIME_DIR");
    EXPECT_EQ (AudioPipe::pipeDirectory(), fallback);

    ::setenv ("XDG_RUNTIME_DIR", test::testHome().getChildFile ("missing").getFullPathName().toRawUTF8(), 1);
    EXPECT_EQ (AudioPipe::pipeDirectory(), fallback);

    ::setenv ("XDG_RUNTIME_DIR", "relative/dir", 1);
    EXPECT_EQ (AudioPipe::pipeDirectory(), fallback);

    // Nothing of this test stays outside its HOME; another user of the folder keeps it.
    if (! existedBefore)
        ::rmdir (fallback.getFullPathName().toRawUTF8());
}

TEST (AudioPipeFifos, AreCreatedFreshForTheOwnerOnlyAndRemovedByTheirCreator)
{
    PrivateRuntimeDir runtime;
    const auto in = runtime.pipes().getChildFile ("AudioPipe7_in");
    const auto out = runtime.pipes().getChildFile ("AudioPipe7_out");

    {
        AudioPipe bridge;
        ASSERT_TRUE (bridge.createNew (7));
        EXPECT_EQ (AudioPipe::pipeName (7), "AudioPipe7");
        EXPECT_EQ (AudioPipe::inputFifo (7), in);
        EXPECT_EQ (AudioPipe::outputFifo (7), out);

        for (const auto& f : { in, out })
        {
            EXPECT_TRUE (S_ISFIFO (modeOf (f))) << f.getFullPathName();
            EXPECT_EQ (modeOf (f) & 0777, 0600u) << f.getFullPathName();
        }

        // Never two bridges on one index.
        AudioPipe second;
        EXPECT_FALSE (second.createNew (7));

        AudioPipe client;
        ASSERT_TRUE (client.openExisting (7, 200));
        client.close();
        EXPECT_TRUE (in.exists());   // only the creator removes them
    }

    EXPECT_FALSE (in.exists());
    EXPECT_FALSE (out.exists());
}

TEST (AudioPipeFifos, AnythingAlreadyAtAPathIsRefused)
{
    PrivateRuntimeDir runtime;
    AudioPipe pipe;
    const auto dir = AudioPipe::pipeDirectory();
    ASSERT_NE (dir, juce::File());

    // A file left at the input path: creation fails and leaves it and nothing else.
    ASSERT_TRUE (dir.getChildFile ("AudioPipe9_in").replaceWithText ("left over"));
    EXPECT_FALSE (pipe.createNew (9));
    EXPECT_EQ (dir.getChildFile ("AudioPipe9_in").loadFileAsString(), "left over");
    EXPECT_FALSE (dir.getChildFile ("AudioPipe9_out").exists());

    // ... and at the output path: the input FIFO made first is taken away again.
    ASSERT_TRUE (dir.getChildFile ("AudioPipe10_out").replaceWithText ("left over"));
    EXPECT_FALSE (pipe.createNew (10));
    EXPECT_FALSE (dir.getChildFile ("AudioPipe10_in").exists());

    // The client opens only FIFOs that only this user can use.
    for (const auto& name : { "AudioPipe11_in", "AudioPipe11_out" })
        ASSERT_EQ (::mkfifo (dir.getChildFile (name).getFullPathName().toRawUTF8(), 0600), 0);
    ::chmod (dir.getChildFile ("AudioPipe11_in").getFullPathName().toRawUTF8(), 0666);
    EXPECT_FALSE (pipe.openExisting (11, 50));

    if (const auto other = nobody())
    {
        for (const auto& name : { "AudioPipe12_in", "AudioPipe12_out" })
        {
            const auto path = dir.getChildFile (name).getFullPathName();
            ASSERT_EQ (::mkfifo (path.toRawUTF8(), 0600), 0);
            ASSERT_EQ (::chown (path.toRawUTF8(), *other, (gid_t) -1), 0);
        }

        EXPECT_FALSE (pipe.openExisting (12, 50));
        EXPECT_FALSE (pipe.createNew (12));
    }

    EXPECT_FALSE (pipe.openExisting (13, 50));   // nothing there at all
}

TEST (AudioPipeTransfers, MoveExactlyTheBytesAskedForOrFail)
{
    PrivateRuntimeDir runtime;
    AudioPipe bridge, client;
    ASSERT_TRUE (bridge.createNew (21));
    ASSERT_TRUE (client.openExisting (21, 200));

    // Larger than a FIFO's buffer, so both ends must take turns.
    std::vector<float> samples (64 * 1024);
    std::iota (samples.begin(), samples.end(), -1000.0f);
    const int numBytes = (int) (samples.size() * sizeof (float));
    std::vector<float> received (samples.size(), 0.0f);

    std::thread writer ([&] { EXPECT_TRUE (client.writeExactly (samples.data(), numBytes, 5000)); });
    EXPECT_TRUE (bridge.readExactly (received.data(), numBytes, 5000));
    writer.join();
    EXPECT_EQ (received, samples);

    const juce::uint8 ack = 1;
    ASSERT_TRUE (bridge.writeExactly (&ack, 1, 500));
    juce::uint8 got = 0;
    ASSERT_TRUE (client.readExactly (&got, 1, 500));
    EXPECT_EQ (got, 1);

    // Three bytes where eight are expected: the deadline passes and the read fails.
    ASSERT_TRUE (client.writeExactly ("abc", 3, 500));
    char eight[8];
    EXPECT_FALSE (bridge.readExactly (eight, 8, 100));
    EXPECT_FALSE (client.readExactly (eight, 1, 50));   // nothing sent back

    // A bridge that is gone shows as end-of-file at once, not after the deadline.
    bridge.close();
    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_FALSE (client.readExactly (eight, 1, 20000));
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 10000u);

    // Writing to it fails once the FIFO is full instead of raising SIGPIPE (which ends this test).
    std::vector<char> lots (1 << 20);
    EXPECT_FALSE (client.writeExactly (lots.data(), (int) lots.size(), 100));
}

} // namespace
} // namespace varnibox
