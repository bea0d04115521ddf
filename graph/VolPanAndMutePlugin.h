#pragma once

#include "graph/InternalPlugin.h"

namespace varnibox
{

/** The stage at the end of each band column: volume in decibels, a constant-power
    pan and a mute switch, on a stereo pair.

    Parameters, in index order: "volume" (-100 to +12 dB), "panAngle" (-pi/2 to
    +pi/2 rad, 0 is the centre), "mute". Both float parameters move on a 0.01 grid
    counted from their minimum when set through the normalised interface.
*/
class VolPanAndMutePlugin final : public InternalPlugin
{
public:
    VolPanAndMutePlugin();

    const juce::String getName() const override                         { return "VolPanAndMutePlugin"; }

    /** Stereo in and stereo out only. */
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void prepareToPlay (double, int) override                           {}
    void releaseResources() override                                    {}
    void reset() override                                               {}

    /** Applies mute, or the volume and pan gains to channels 0 and 1; other channels
        pass. The parameters are read once at the start of the block.  [[ audio_thread ]] */
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;

    /** Writes a "PLUGINSETTINGS" element with one attribute per parameter, named
        after it and holding its normalised value (0 to 1).  [[ message_thread ]] */
    void getStateInformation (juce::MemoryBlock& destData) override;

    /** Reads the attributes of the stored element in document order and gives the
        i-th one to the i-th parameter as its normalised value; names and the tag
        are not checked, older documents rely on that. Extra attributes are ignored,
        a parameter without one keeps its value, and bytes that hold no XML change
        nothing.  [[ message_thread ]] */
    void setStateInformation (const void* data, int sizeInBytes) override;

    juce::AudioParameterFloat& getVolumeParameter() noexcept            { return *volume; }
    juce::AudioParameterFloat& getPanParameter() noexcept               { return *panAngle; }
    juce::AudioParameterBool& getMuteParameter() noexcept               { return *mute; }

private:
    template <typename Sample>
    void applyGains (juce::AudioBuffer<Sample>& buffer, Sample leftGain, Sample rightGain) const;

    /** The normalised form of a parameter's exact value: unlike getValue(), not
        snapped to the grid, so an untouched default reads back as itself. */
    float storedNormalisedValue (int index) const;

    /** The switch's raw value: anything from 0.5 up counts as muted. */
    float muteValue() const noexcept { return static_cast<const juce::AudioProcessorParameter&> (*mute).getValue(); }

    juce::AudioParameterFloat* volume = nullptr;
    juce::AudioParameterFloat* panAngle = nullptr;
    juce::AudioParameterBool* mute = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VolPanAndMutePlugin)
};

} // namespace varnibox
