#include "outofprocess/BridgeLog.h"

#include "base/Edition.h"
#include "base/CheckedXml.h"

#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnibox
{

namespace
{

constexpr juce::int64 maxInitialLogBytes = 128 * 1024;
const char* const productVersion = "1.2.3";

std::atomic<bool> logEnabled { false };

bool writeAll (int fd, const char* data, size_t numBytes)
{
    while (numBytes > 0)
    {
        const auto n = ::write (fd, data, numBytes);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return false;

        data += n;
        numBytes -= (size_t) n;
    }

    return true;
}

/** The file, opened for appending once per process. Lines go out as single writes on an
    O_APPEND descriptor, which the kernel places whole at the end even when other
    processes append at the same time; only the trim at creation needs the file lock. */
class LogFile
{
public:
    LogFile()
    {
        const auto file = bridgeLogFile();
        file.getParentDirectory().createDirectory();
        fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

        if (fd < 0)
            return;

        ::flock (fd, LOCK_EX);
        trim();

        juce::String header;
        header << "\r\n**********************************************************\r\n"
               << "Welcome to v." << productVersion << "\r\n"
               << "Log started: " << juce::Time::getCurrentTime().toString (true, true) << "\r\n";
        write (header);
        ::flock (fd, LOCK_UN);
    }

    ~LogFile()
    {
        if (fd >= 0)
            ::close (fd);
    }

    void write (const juce::String& line)
    {
        if (fd >= 0)
            writeAll (fd, line.toRawUTF8(), line.getNumBytesAsUTF8());
    }

private:
    // Keeps the last part of an oversized file, from the first line break in it on.
    void trim()
    {
        struct stat st {};

        if (::fstat (fd, &st) != 0 || st.st_size <= maxInitialLogBytes)
            return;

        juce::HeapBlock<char> tail ((size_t) maxInitialLogBytes);

        if (::pread (fd, tail.get(), (size_t) maxInitialLogBytes, st.st_size - maxInitialLogBytes) != maxInitialLogBytes)
            return;

        size_t start = 0;

        while (start < (size_t) maxInitialLogBytes && tail[start] != '\n' && tail[start] != '\r')
            ++start;

        if (::ftruncate (fd, 0) == 0)
            writeAll (fd, tail.get() + start, (size_t) maxInitialLogBytes - start);
    }

    int fd = -1;
};

LogFile& logFile()
{
    static LogFile file;    // one per process, whichever threads write the first lines
    return file;
}

} // namespace

juce::File bridgeLogFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
               .getChildFile ("VELK")
               .getChildFile ("BridgePluginLog.txt");
}

juce::PropertiesFile::Options bridgeSettingsOptions()
{
    juce::PropertiesFile::Options o;
    o.applicationName = Edition::effect().bridgeSettingsStoreName;
    o.filenameSuffix = "settings";
    o.folderName = "VELK";
    o.osxLibrarySubFolder = "Application Support";
    o.commonToAllUsers = false;
    o.ignoreCaseOfKeyNames = false;
    o.doNotSave = true;        // this system only reads the store
    o.millisecondsBeforeSaving = 3000;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    return o;
}

void refreshBridgeLogSetting()
{
    const auto file = bridgeSettingsOptions().getDefaultFile();
    bool enabled = false;

    // The store is read directly rather than through PropertiesFile, whose reader hands
    // the file to JUCE's XML parser unchecked; this one goes through CheckedXml.
    if (file.existsAsFile() && file.getSize() < 1024 * 1024)
    {
        juce::String whyNot;
        if (auto xml = CheckedXml::parse (file.loadFileAsString(), whyNot))
            if (xml->hasTagName ("PROPERTIES"))
                for (auto* e : xml->getChildWithTagNameIterator ("VALUE"))
                    if (e->getStringAttribute ("name") == "writeBridgeLogs")
                        enabled = e->getStringAttribute ("val").getIntValue() != 0;   // as PropertySet::getBoolValue
    }

    logEnabled = enabled;
}

bool isBridgeLogEnabled() noexcept
{
    return logEnabled.load();
}

void writeBridgeLog (const juce::String& text)
{
    if (! logEnabled.load())
        return;

    juce::String line;
    line << juce::String (juce::Time::currentTimeMillis()) << " " << text << "\r\n";
    logFile().write (line);
}

} // namespace varnibox
