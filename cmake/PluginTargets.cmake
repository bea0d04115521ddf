# varnibox_add_plugin(<target> PRODUCT_NAME <name> PLUGIN_CODE <4cc> FORMATS <...>
#                     [IS_SYNTH] [MIDI_INPUT] [MIDI_OUTPUT] [MIDI_EFFECT]
#                     [MANUFACTURER_CODE <4cc>] [COMPANY_NAME <name>] [VERSION <x.y.z>]
#                     [VST3_CATEGORIES <...>] SOURCES <...> [DEFINITIONS <...>])
#
# A JUCE plug-in whose shared code links varnibox_core instead of compiling the
# JUCE modules itself. Only the small per-format wrapper sources are compiled per
# plug-in, because they depend on the plug-in's identity.

function(varnibox_add_plugin target)
    cmake_parse_arguments(ARG "IS_SYNTH;MIDI_INPUT;MIDI_OUTPUT;MIDI_EFFECT"
        "PRODUCT_NAME;PLUGIN_CODE;MANUFACTURER_CODE;COMPANY_NAME;VERSION"
        "FORMATS;SOURCES;DEFINITIONS;VST3_CATEGORIES" ${ARGN})

    if(NOT ARG_MANUFACTURER_CODE)
        set(ARG_MANUFACTURER_CODE VELK)
    endif()
    if(NOT ARG_COMPANY_NAME)
        set(ARG_COMPANY_NAME VELK)
    endif()
    if(NOT ARG_VERSION)
        set(ARG_VERSION ${PROJECT_VERSION})
    endif()

    set(extra)
    if(ARG_VST3_CATEGORIES)
        list(APPEND extra VST3_CATEGORIES ${ARG_VST3_CATEGORIES})
    endif()

    juce_add_plugin(${target}
        PRODUCT_NAME "${ARG_PRODUCT_NAME}"
        COMPANY_NAME "${ARG_COMPANY_NAME}"
        PLUGIN_MANUFACTURER_CODE ${ARG_MANUFACTURER_CODE}
        PLUGIN_CODE ${ARG_PLUGIN_CODE}
        VERSION ${ARG_VERSION}
        FORMATS ${ARG_FORMATS}
        IS_SYNTH ${ARG_IS_SYNTH}
        NEEDS_MIDI_INPUT ${ARG_MIDI_INPUT}
        NEEDS_MIDI_OUTPUT ${ARG_MIDI_OUTPUT}
        IS_MIDI_EFFECT ${ARG_MIDI_EFFECT}
        EDITOR_WANTS_KEYBOARD_FOCUS TRUE
        ${extra})

    target_sources(${target} PRIVATE ${ARG_SOURCES})
    target_compile_definitions(${target} PUBLIC ${ARG_DEFINITIONS})
    target_link_libraries(${target} PRIVATE varnibox_core)

    # The wrapper targets compile only JUCE's client sources, which warn a lot
    # against the VST2 headers; their warnings (and JUCE's empty memcpy calls, see
    # CoreLibrary.cmake) are not ours to act on.
    foreach(kind VST3 VST Standalone)
        if(TARGET ${target}_${kind})
            target_compile_options(${target}_${kind} PRIVATE -w
                $<$<STREQUAL:${VARNIBOX_SANITIZE},address>:-fno-sanitize=nonnull-attribute>
                ${VARNIBOX_VST2_CALLBACK_OPTIONS})
        endif()
    endforeach()

    # Clang keeps the sanitizer run-time in the executable that loads a module, so the
    # modules of a clang AddressSanitizer build must leave its symbols undefined.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND VARNIBOX_SANITIZE STREQUAL "address")
        foreach(kind VST3 VST)
            if(TARGET ${target}_${kind})
                target_link_options(${target}_${kind} PRIVATE -Wl,-z,undefs)
            endif()
        endforeach()
    endif()

    # Linux VST2 hosts show the file name: "Varnibox.so", not "libVarnibox.so".
    if(TARGET ${target}_VST)
        set_target_properties(${target}_VST PROPERTIES PREFIX "")
    endif()
endfunction()
