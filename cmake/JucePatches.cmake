# Narrow patches to JUCE's own modules, for faults in JUCE that hang or crash with real
# plug-ins and that no code of ours can avoid. Each patch under
# cmake/juce-patches/<module>/ says at its head why it exists.
#
# A module with patches is copied into the build folder at configure time and patched
# there; the copy's sources and include paths then take the place of the installed
# module's for every target. The installed module stays untouched.

set(VARNIBOX_JUCE_PATCHES_DIR "${CMAKE_SOURCE_DIR}/cmake/juce-patches")
set(VARNIBOX_PATCHED_JUCE_DIR "${CMAKE_BINARY_DIR}/juce-patched")

# Makes <destination>/<module> a copy of the module folder `installed` with `patches`
# applied, in their order. Copies and patches again only when a file of the module or a
# patch changed (or the copy is gone), so that a configure run does not make the module's
# sources look new to the build. Every file counts, not only the patched ones: the copy
# stands in for the whole module, and an update may change any of its sources and leave
# its header alone. Needs no targets, so it also runs in script mode.
function(varnibox_prepare_patched_copy installed destination patches)
    get_filename_component(module "${installed}" NAME)
    set(copy "${destination}/${module}")

    file(GLOB_RECURSE module_files LIST_DIRECTORIES false RELATIVE "${installed}" "${installed}/*")
    list(SORT module_files)
    set(identity "${installed}")
    foreach(f IN LISTS module_files)
        file(SHA256 "${installed}/${f}" file_hash)
        string(APPEND identity "\n${f} ${file_hash}")
    endforeach()
    foreach(patch_file IN LISTS patches)
        file(SHA256 "${patch_file}" patch_hash)
        get_filename_component(patch_name "${patch_file}" NAME)
        string(APPEND identity "\n${patch_name} ${patch_hash}")
    endforeach()
    string(SHA256 identity "${identity}")

    set(stamp "${destination}/${module}.stamp")
    set(previous "")
    if(EXISTS "${stamp}")
        file(READ "${stamp}" previous)
    endif()

    if(previous STREQUAL identity AND EXISTS "${copy}/${module}.h")
        return()
    endif()

    find_program(VARNIBOX_PATCH_PROGRAM patch)
    if(NOT VARNIBOX_PATCH_PROGRAM)
        message(FATAL_ERROR "The program 'patch' is needed to patch JUCE's ${module} (tools/install-deps.sh installs it).")
    endif()

    file(REMOVE "${stamp}")
    file(REMOVE_RECURSE "${copy}")
    file(COPY "${installed}" DESTINATION "${destination}")

    foreach(patch_file IN LISTS patches)
        execute_process(
            COMMAND "${VARNIBOX_PATCH_PROGRAM}" -p1 --forward --batch --no-backup-if-mismatch
                    -d "${copy}" -i "${patch_file}"
            RESULT_VARIABLE result
            OUTPUT_VARIABLE output
            ERROR_VARIABLE output)
        if(NOT result EQUAL 0)
            file(REMOVE_RECURSE "${copy}")
            message(FATAL_ERROR "${patch_file} does not apply to ${installed}:\n${output}")
        endif()
    endforeach()

    file(WRITE "${stamp}" "${identity}")
    message(STATUS "JUCE's ${module}: patched copy in ${copy}")
endfunction()

function(varnibox_patch_juce_module module)
    file(GLOB patches "${VARNIBOX_JUCE_PATCHES_DIR}/${module}/*.patch")
    list(SORT patches)
    if(NOT patches)
        return()
    endif()

    get_target_property(installed_base ${module} INTERFACE_JUCE_MODULE_PATH)
    set(installed "${installed_base}/${module}")
    set(copy "${VARNIBOX_PATCHED_JUCE_DIR}/${module}")

    # A change to the module (a JUCE update) or to a patch configures again at the next build.
    file(GLOB_RECURSE module_files LIST_DIRECTORIES false "${installed}/*")
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patches} ${module_files})

    varnibox_prepare_patched_copy("${installed}" "${VARNIBOX_PATCHED_JUCE_DIR}" "${patches}")

    # Sources: the copy's in place of the installed module's.
    foreach(property INTERFACE_SOURCES INTERFACE_JUCE_MODULE_SOURCES INTERFACE_JUCE_MODULE_HEADERS)
        get_target_property(files ${module} ${property})
        if(files)
            set(replaced)
            foreach(f IN LISTS files)
                string(REPLACE "${installed}/" "${copy}/" f "${f}")
                list(APPEND replaced "${f}")
            endforeach()
            set_target_properties(${module} PROPERTIES ${property} "${replaced}")
        endif()
    endforeach()
    set_target_properties(${module} PROPERTIES INTERFACE_JUCE_MODULE_PATH "${VARNIBOX_PATCHED_JUCE_DIR}")

    # Include paths into the module (its SDK folders among them) point into the copy.
    foreach(target IN ITEMS ${module} juce_vst3_headers juce_lilv_headers)
        if(TARGET ${target})
            get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
            if(dirs)
                string(REPLACE "${installed}/" "${copy}/" dirs "${dirs}")
                set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${dirs}")
            endif()
        endif()
    endforeach()

    # <module/...> includes: every module target also names the installed modules' folder,
    # so the copy's folder goes first for every target of the project.
    get_target_property(dirs ${module} INTERFACE_INCLUDE_DIRECTORIES)
    list(REMOVE_ITEM dirs "${installed_base}")
    list(PREPEND dirs "${VARNIBOX_PATCHED_JUCE_DIR}")
    set_target_properties(${module} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${dirs}")
    include_directories(BEFORE "${VARNIBOX_PATCHED_JUCE_DIR}")
endfunction()
