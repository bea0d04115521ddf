// Test plug-in: tells on which thread its host calls it. Every call outside processing
// (creation, preparation, state, programs, tail, and its parameter's name, text, default
// and value) appends a line "<call> main|other <thread name>" to "VbxTestThreadLog.txt"
// in the user's home folder: "main" is the process's main thread, where a JUCE program
// such as the bridge runs its message loop. (The plug-in's own MessageManager cannot say
// it: JUCE's wrapper gives the plug-in a message thread of its own.) Calls on that thread
// of the plug-in's own are its own business, not the host's, and are not written; nor is
// processing, so a test that reads the log sends no audio.
// A hang switch for the tests of whoever hosts it: while "hang-in-state-read" exists in the
// home folder, the next state read removes it and waits until "release-the-plugin" exists
// there (at most 20 s).

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <mutex>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

juce::File homeFile (const char* name)
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (name);
}

void logCall (const char* call)
{
    if (juce::MessageManager::existsAndIsCurrentThread())
        return;

    char threadName[32] = {};
    pthread_getname_np (pthread_self(), threadName, sizeof (threadName));
    const bool onMainThread = (pid_t) ::syscall (SYS_gettid) == ::getpid();

    static std::mutex fileLock;
    const std::lock_guard<std::mutex> lock (fileLock);
    homeFile ("VbxTestThreadLog.txt").appendText (juce::String (call) + (onMainThread ? " main " : " other ")
                                                  + juce::String (threadName) + "\n");
}

class LoggedParameter final : public juce::AudioProcessorParameterWithID
{
public:
    LoggedParameter() : juce::AudioProcessorParameterWithID (juce::ParameterID { "depth", 1 }, "Depth") {}

    float getValue() const override                   { logCall ("getValue"); return value.load(); }
    void setValue (float newValue) override           { logCall ("setValue"); value = newValue; }
    float getDefaultValue() const override            { logCall ("getDefaultValue"); return 0.5f; }
    juce::String getName (int maxLength) const override { logCall ("getName"); return juce::String ("Depth").substring (0, maxLength); }
    juce::String getLabel() const override            { return "%"; }

    juce::String getText (float v, int) const override
    {
        logCall ("getText");
        return juce::String (juce::roundToInt (v * 100.0f)) + " %";
    }

    float getValueForText (const juce::String& text) const override
    {
        logCall ("getValueForText");
        return juce::jlimit (0.0f, 1.0f, text.getFloatValue() / 100.0f);
    }

private:
    std::atomic<float> value { 0.5f };
};

constexpr std::array<const char*, 3> programNames { "First", "Second", "Third" };

class TestThreadLog final : public juce::AudioProcessor
{
public:
    TestThreadLog()
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        logCall ("create");
        addParameter (depth = new LoggedParameter());
    }

    const juce::String getName() const override     { return "VbxTestThreadLog"; }
    void prepareToPlay (double, int) override        { logCall ("prepareToPlay"); }
    void releaseResources() override                 { logCall ("releaseResources"); }
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}

    double getTailLengthSeconds() const override     { logCall ("getTailLengthSeconds"); return 0.25; }
    bool acceptsMidi() const override                { return false; }
    bool producesMidi() const override               { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override                  { return false; }

    int getNumPrograms() override                    { logCall ("getNumPrograms"); return (int) programNames.size(); }
    int getCurrentProgram() override                 { logCall ("getCurrentProgram"); return current; }

    void setCurrentProgram (int index) override
    {
        logCall ("setCurrentProgram");
        current = juce::jlimit (0, (int) programNames.size() - 1, index);
    }

    const juce::String getProgramName (int index) override
    {
        logCall ("getProgramName");
        return juce::isPositiveAndBelow (index, (int) programNames.size()) ? programNames[(size_t) index] : "";
    }

    void changeProgramName (int, const juce::String&) override { logCall ("changeProgramName"); }

    void getStateInformation (juce::MemoryBlock& data) override
    {
        logCall ("getStateInformation");

        if (const auto hang = homeFile ("hang-in-state-read"); hang.existsAsFile())
        {
            hang.deleteFile();

            for (int waitedMs = 0; waitedMs < 20000 && ! homeFile ("release-the-plugin").exists(); waitedMs += 10)
                juce::Thread::sleep (10);
        }

        juce::XmlElement xml ("TESTTHREADLOG");
        xml.setAttribute ("depth", (double) depth->getValue());
        xml.setAttribute ("program", current);
        copyXmlToBinary (xml, data);
    }

    void setStateInformation (const void* data, int size) override
    {
        logCall ("setStateInformation");

        if (auto xml = getXmlFromBinary (data, size); xml != nullptr && xml->hasTagName ("TESTTHREADLOG"))
        {
            depth->setValue ((float) xml->getDoubleAttribute ("depth", 0.5));
            current = juce::jlimit (0, (int) programNames.size() - 1, xml->getIntAttribute ("program"));
        }
    }

private:
    LoggedParameter* depth = nullptr;
    std::atomic<int> current { 0 };
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TestThreadLog(); }
