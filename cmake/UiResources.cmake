# Images and drawings of the user interface, compiled into varnibox_core as byte arrays
# (namespace VarniboxUiResources, header VarniboxUiResources.h): every file in ui/resources.
file(GLOB VARNIBOX_UI_RESOURCE_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/ui/resources/*")
list(SORT VARNIBOX_UI_RESOURCE_FILES)

juce_add_binary_data(varnibox_ui_resources
    HEADER_NAME VarniboxUiResources.h
    NAMESPACE VarniboxUiResources
    SOURCES ${VARNIBOX_UI_RESOURCE_FILES})
set_target_properties(varnibox_ui_resources PROPERTIES POSITION_INDEPENDENT_CODE ON)

# JUCE's rule regenerates the arrays only when the list of files changes; an edited image
# must regenerate them too.
list(LENGTH VARNIBOX_UI_RESOURCE_FILES ui_resource_count)
add_custom_command(
    OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/juce_binarydata_varnibox_ui_resources/JuceLibraryCode/BinaryData1.cpp"
    APPEND DEPENDS ${VARNIBOX_UI_RESOURCE_FILES})

target_link_libraries(varnibox_core PRIVATE varnibox_ui_resources)
