# The patched copy of a JUCE module follows the installed module and the patches: a change
# to any file of the module (not only its header) or to a patch makes a new copy, and a run
# with nothing changed leaves the copy alone. Runs the build's own copying step on a small
# module made here.
# usage: cmake -DSOURCE_DIR=<source tree> -DWORK_DIR=<empty scratch folder> -P patched_juce_copy.cmake

include("${SOURCE_DIR}/cmake/JucePatches.cmake")

set(installed "${WORK_DIR}/modules/fake_module")
set(destination "${WORK_DIR}/patched")
set(copy "${destination}/fake_module")
set(patches "${WORK_DIR}/patches/0001-answer.patch")
file(REMOVE_RECURSE "${WORK_DIR}")

set(failures 0)
macro(expect_line file line why)
    file(READ "${file}" content)
    string(FIND "${content}" "${line}" at)
    if(at EQUAL -1)
        message(SEND_ERROR "${why}: ${file} lacks \"${line}\":\n${content}")
        math(EXPR failures "${failures} + 1")
    endif()
endmacro()

# A module: its header, a source the patch changes, and one it leaves alone.
file(WRITE "${installed}/fake_module.h" "// fake_module\n#include \"sources/answer.cpp\"\n")
file(WRITE "${installed}/sources/answer.cpp" "int answer() { return 41; }\n// a\n// b\n// c\n// version 1\n")
file(WRITE "${installed}/sources/other.cpp" "int other() { return 1; }\n")

file(WRITE "${patches}"
"The answer is 42.
--- a/sources/answer.cpp
+++ b/sources/answer.cpp
@@ -1,2 +1,2 @@
-int answer() { return 41; }
+int answer() { return 42; }
 // a
")

function(prepare)
    varnibox_prepare_patched_copy("${installed}" "${destination}" "${patches}")
endfunction()

prepare()
expect_line("${copy}/sources/answer.cpp" "return 42;" "the first copy is patched")

# Nothing changed: the copy stays as it is (a file left in it survives).
file(WRITE "${copy}/left-here" "")
prepare()
if(NOT EXISTS "${copy}/left-here")
    message(SEND_ERROR "a run with nothing changed made the copy anew")
    math(EXPR failures "${failures} + 1")
endif()

# An update changes a patched source, and neither the header nor the patch: the copy has the
# new source, patched.
file(WRITE "${installed}/sources/answer.cpp" "int answer() { return 41; }\n// a\n// b\n// c\n// version 2\n")
prepare()
expect_line("${copy}/sources/answer.cpp" "// version 2" "a changed patched source is copied again")
expect_line("${copy}/sources/answer.cpp" "return 42;" "and patched again")

# An update changes a source that no patch touches.
file(WRITE "${installed}/sources/other.cpp" "int other() { return 2; }\n")
prepare()
expect_line("${copy}/sources/other.cpp" "return 2;" "a changed unpatched source is copied again")

# An update adds a file.
file(WRITE "${installed}/sources/added.cpp" "int added() { return 3; }\n")
prepare()
if(NOT EXISTS "${copy}/sources/added.cpp")
    message(SEND_ERROR "a file added to the module is missing from the copy")
    math(EXPR failures "${failures} + 1")
endif()

# The patch changes.
file(READ "${patches}" patch_text)
string(REPLACE "return 42;" "return 43;" patch_text "${patch_text}")
file(WRITE "${patches}" "${patch_text}")
prepare()
expect_line("${copy}/sources/answer.cpp" "return 43;" "a changed patch is applied again")

if(failures EQUAL 0)
    message(STATUS "the patched copy followed every change")
    file(REMOVE_RECURSE "${WORK_DIR}")
endif()
