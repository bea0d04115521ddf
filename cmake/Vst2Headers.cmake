# VST2 headers for hosting and for the VST2 wrapper come from Debian's clean-room
# fst-dev package. JUCE includes them as <pluginterfaces/vst2.x/aeffect(x).h>;
# we lay out that folder in the build tree, pointing at fst.h.
#
# Two structs of fst.h are shorter than the ones hosts and JUCE use, and JUCE writes
# past their ends. The generated copy corrects both; nothing else changes:
# - the speaker-arrangement struct declares its speaker array as a flexible array
#   member, while JUCE sizes it as if it held eight speakers inline (heap overflow);
# - the pin-properties struct ends at its 8-byte short label, while JUCE writes a
#   terminator after it and hosts pass the full 128-byte struct (stack overflow);
#   the reserved tail is added back.
# One host opcode is left without its number: fst.h only notes that 13 seems to carry
# latency, and gives audioMasterIOChanged a made-up value. A plug-in announces a new
# latency (or new inputs and outputs) with 13, often from inside its process call, and
# JUCE's hosting and its VST2 wrapper both use the name, so the copy gives it 13: hosted
# plug-ins are heard when their latency changes, and hosts hear ours.

find_path(VARNIBOX_FST_INCLUDE_DIR pluginterfaces/fst/fst.h REQUIRED)

set(VARNIBOX_VST2_DIR "${CMAKE_BINARY_DIR}/vst2headers")
file(READ "${VARNIBOX_FST_INCLUDE_DIR}/pluginterfaces/fst/fst.h" fst_header)
function(varnibox_fix_fst_header from to)
    string(FIND "${fixed_header}" "${from}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "fst.h no longer has the layout this build corrects (${from}); check it")
    endif()
    string(REPLACE "${from}" "${to}" result "${fixed_header}")
    set(fixed_header "${result}" PARENT_SCOPE)
endfunction()

set(fixed_header "${fst_header}")
varnibox_fix_fst_header("t_fstSpeakerProperties speakers[]"
                        "t_fstSpeakerProperties speakers[8]")
varnibox_fix_fst_header([=[char shortLabel[8];]=]
                        [=[char shortLabel[8]; char reserved[48];]=])
varnibox_fix_fst_header("FST_HOST_OPCODE_UNKNOWN(IOChanged),"
                        "FST_HOST_OPCODE(IOChanged, 13),")
# Written only when different, so that configuring again rebuilds nothing.
function(varnibox_write_if_changed path content)
    file(WRITE "${path}.new" "${content}")
    file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
    file(REMOVE "${path}.new")
endfunction()

varnibox_write_if_changed("${VARNIBOX_VST2_DIR}/pluginterfaces/fst/fst.h" "${fixed_header}")
foreach(header aeffect.h aeffectx.h)
    varnibox_write_if_changed("${VARNIBOX_VST2_DIR}/pluginterfaces/vst2.x/${header}"
        "#pragma once\n#define FST2VST 1\n#include \"../fst/fst.h\"\n")
endforeach()

juce_set_vst2_sdk_path("${VARNIBOX_VST2_DIR}")
