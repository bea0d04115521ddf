# Compiler launcher and sanitizer flags, shared by every target in the tree.

find_program(VARNIBOX_CCACHE ccache)
if(VARNIBOX_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER   "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}/..;CCACHE_NOHASHDIR=1;${VARNIBOX_CCACHE}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}/..;CCACHE_NOHASHDIR=1;${VARNIBOX_CCACHE}")
endif()

# lld links the large plug-in modules and test programs several times faster than the
# default linker, which matters most for the sanitizer builds.
find_program(VARNIBOX_LLD ld.lld)
if(VARNIBOX_LLD)
    add_link_options(-fuse-ld=lld)
endif()

if(NOT VARNIBOX_SANITIZE STREQUAL "")
    # Sanitizer builds exist to run the tests: lighter optimisation and line
    # tables only keep their (large) JUCE translation units quick to compile.
    set(CMAKE_C_FLAGS_RELWITHDEBINFO   "-O1 -g1")
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1")
endif()

if(VARNIBOX_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(VARNIBOX_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT VARNIBOX_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VARNIBOX_SANITIZE must be empty, 'address' or 'thread'")
endif()
