#pragma once

// Reading what the test plug-in VbxTestThreadLog wrote about the threads of its calls (see
// its source): one line per call, "<call> main|other <thread name>", in the home folder
// that the bridge program shares with the test.

#include <juce_core/juce_core.h>

namespace varnibox::test
{

inline juce::File homeFile (const char* name)
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (name);
}

inline juce::File pluginThreadLogFile()    { return homeFile ("VbxTestThreadLog.txt"); }

inline juce::StringArray pluginThreadLog()
{
    juce::StringArray lines;
    lines.addLines (pluginThreadLogFile().loadFileAsString());
    lines.removeEmptyStrings();
    return lines;
}

/** Whether a line from firstLine on names the call. */
inline bool pluginCallLoggedSince (int firstLine, const juce::String& call)
{
    const auto lines = pluginThreadLog();

    for (int i = firstLine; i < lines.size(); ++i)
        if (lines[i].upToFirstOccurrenceOf (" ", false, false) == call)
            return true;

    return false;
}

/** The lines of calls that came on another thread than the process's main one. */
inline juce::StringArray pluginCallsOffTheMainThread()
{
    juce::StringArray off;

    for (const auto& line : pluginThreadLog())
        if (juce::StringArray::fromTokens (line, " ", "")[1] != "main")
            off.add (line);

    return off;
}

} // namespace varnibox::test
