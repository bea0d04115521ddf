# VST2 headers for hosting and for the VST2 wrapper come from Debian's clean-room
# fst-dev package. JUCE includes them as <pluginterfaces/vst2.x/aeffect(x).h>;
# we lay out that folder in the build tree, pointing at fst.h.
#
# fst.h declares the speaker array of its speaker-arrangement struct as a flexible
# array member, while JUCE sizes the struct as if it held eight speakers inline and
# writes that many, corrupting the heap. The generated copy gives the array its
# eight elements; nothing else changes.

find_path(VARNIBOX_FST_INCLUDE_DIR pluginterfaces/fst/fst.h REQUIRED)

set(VARNIBOX_VST2_DIR "${CMAKE_BINARY_DIR}/vst2headers")
file(READ "${VARNIBOX_FST_INCLUDE_DIR}/pluginterfaces/fst/fst.h" fst_header)
string(REPLACE "t_fstSpeakerProperties speakers[];" "t_fstSpeakerProperties speakers[8];" fixed_header "${fst_header}")
if(fixed_header STREQUAL fst_header)
    message(FATAL_ERROR "fst.h no longer has the flexible speaker array this build corrects; check its layout")
endif()
file(WRITE "${VARNIBOX_VST2_DIR}/pluginterfaces/fst/fst.h" "${fixed_header}")
foreach(header aeffect.h aeffectx.h)
    file(WRITE "${VARNIBOX_VST2_DIR}/pluginterfaces/vst2.x/${header}"
        "#pragma once\n#define FST2VST 1\n#include \"../fst/fst.h\"\n")
endforeach()

juce_set_vst2_sdk_path("${VARNIBOX_VST2_DIR}")
