# varnibox_core: the JUCE modules and all of the system's own code, compiled once.
#
# JUCE's modules are CMake interface libraries that hand their .cpp files to every
# target linking them, so each plug-in, program, test and benchmark would compile
# the whole framework again. We move those sources into this one static library and
# leave the module targets carrying only their usage requirements (include paths,
# definitions, system libraries).

set(VARNIBOX_JUCE_MODULES
    juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
    juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors
    juce_audio_utils juce_dsp)

# Modules with patches of ours are used from a patched copy (cmake/JucePatches.cmake).
include(cmake/JucePatches.cmake)
foreach(module IN LISTS VARNIBOX_JUCE_MODULES)
    varnibox_patch_juce_module(${module})
endforeach()

add_library(varnibox_core STATIC)

# Module configuration: identical for every target, since the modules exist once.
target_compile_definitions(varnibox_core PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_MP3AUDIOFORMAT=0
    JUCE_USE_LAME_AUDIO_FORMAT=0
    JUCE_USE_WINDOWS_MEDIA_FORMAT=0
    JUCE_PLUGINHOST_VST=1
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_PLUGINHOST_LV2=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

target_link_libraries(varnibox_core
    PUBLIC
        ${VARNIBOX_JUCE_MODULES}
        juce_vst2_sdk
        juce::juce_recommended_config_flags
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS)

foreach(module IN LISTS VARNIBOX_JUCE_MODULES)
    get_target_property(module_sources ${module} INTERFACE_SOURCES)
    if(module_sources)
        target_sources(varnibox_core PRIVATE ${module_sources})
        set_target_properties(${module} PROPERTIES INTERFACE_SOURCES "")
    endif()
    # Each consumer must still see which modules exist.
    target_compile_definitions(varnibox_core PUBLIC JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()

# JUCE's own sources are not ours to fix; keep their warnings out of our logs.
# JUCE hands null pointers with zero lengths to memcpy and memcmp (empty memory
# blocks), which the sanitizer's non-null check reports inside JUCE itself.
get_target_property(core_juce_sources varnibox_core SOURCES)
set(juce_source_options "-w")
if(VARNIBOX_SANITIZE STREQUAL "address")
    list(APPEND juce_source_options "-fno-sanitize=nonnull-attribute")
endif()
set_source_files_properties(${core_juce_sources} PROPERTIES COMPILE_OPTIONS "${juce_source_options}")

# JUCE's VST2 host and wrapper spell the callbacks' pointer-sized integer differently
# (long long and long): one ABI, but clang's call-through-pointer check reports every call.
set(VARNIBOX_VST2_CALLBACK_OPTIONS)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND VARNIBOX_SANITIZE STREQUAL "address")
    set(VARNIBOX_VST2_CALLBACK_OPTIONS -fno-sanitize=function)
    foreach(source IN LISTS core_juce_sources)
        if(source MATCHES "juce_audio_processors\\.cpp$")
            set_property(SOURCE "${source}" APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=function)
            # JUCE fills VST2 speaker arrangements past the header's eight declared entries,
            # in memory it allocated for the full count (a trailing array used as a flexible
            # one); plug-ins with more than eight channels trip the index check every time.
            set_property(SOURCE "${source}" APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=bounds)
        endif()
    endforeach()
endif()

file(GLOB_RECURSE VARNIBOX_CORE_SOURCES CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/base/*.cpp"
    "${CMAKE_SOURCE_DIR}/engine/*.cpp"
    "${CMAKE_SOURCE_DIR}/graph/*.cpp"
    "${CMAKE_SOURCE_DIR}/outofprocess/*.cpp"
    "${CMAKE_SOURCE_DIR}/processor/*.cpp"
    "${CMAKE_SOURCE_DIR}/ui/*.cpp")
target_sources(varnibox_core PRIVATE ${VARNIBOX_CORE_SOURCES})
set_source_files_properties(${VARNIBOX_CORE_SOURCES} PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;-Wno-unused-parameter")

# The crossover's split has a second build for AVX, chosen at run time; only that file gets
# the instruction set, so the program still runs where AVX is missing.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    set_property(SOURCE "${CMAKE_SOURCE_DIR}/graph/CrossoverKernelAvx.cpp" APPEND PROPERTY COMPILE_OPTIONS -mavx)
endif()

target_include_directories(varnibox_core PUBLIC "${CMAKE_SOURCE_DIR}")

set_target_properties(varnibox_core PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
