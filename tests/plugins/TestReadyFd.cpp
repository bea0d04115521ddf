// Test plug-in: passes audio through unchanged. While its editor is open, the editor has
// its host watch a descriptor that is always ready (an eventfd nobody reads): JUCE's VST3
// wrapper hands the descriptors of the plug-in's message loop to the host's run loop, so a
// VST3 host calls the plug-in back for it on every turn of its message loop, the turn that
// closes the editor included.

#include <juce_audio_processors/juce_audio_processors.h>

#include <sys/eventfd.h>
#include <unistd.h>

namespace
{

class ReadyFdEditor final : public juce::AudioProcessorEditor
{
public:
    explicit ReadyFdEditor (juce::AudioProcessor& p)
        : juce::AudioProcessorEditor (p), fd (::eventfd (1, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (fd >= 0)
            juce::LinuxEventLoop::registerFdCallback (fd, [] (int) {});

        setSize (240, 120);
    }

    ~ReadyFdEditor() override
    {
        if (fd >= 0)
        {
            juce::LinuxEventLoop::unregisterFdCallback (fd);
            ::close (fd);
        }
    }

    void paint (juce::Graphics& g) override   { g.fillAll (juce::Colours::darkslategrey); }

private:
    const int fd;
};

class TestReadyFd final : public juce::AudioProcessor
{
public:
    TestReadyFd()
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override                { return "VbxTestReadyFd"; }
    void prepareToPlay (double, int) override                  {}
    void releaseResources() override                           {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override               { return 0.0; }
    bool acceptsMidi() const override                          { return false; }
    bool producesMidi() const override                         { return false; }
    juce::AudioProcessorEditor* createEditor() override        { return new ReadyFdEditor (*this); }
    bool hasEditor() const override                            { return true; }
    int getNumPrograms() override                              { return 1; }
    int getCurrentProgram() override                           { return 0; }
    void setCurrentProgram (int) override                      {}
    const juce::String getProgramName (int) override           { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override     {}
    void setStateInformation (const void*, int) override       {}
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TestReadyFd(); }
