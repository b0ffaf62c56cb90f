# Platform packaging of DiradR4ViridaUpdater: Windows resources, Linux install
# rules and the tests that check both.
#
# Include from the top-level CMakeLists.txt after the target is defined (and
# after include(CTest), which provides BUILD_TESTING):
#     include(packaging/Packaging.cmake)

if(NOT TARGET DiradR4ViridaUpdater)
    message(FATAL_ERROR "include Packaging.cmake after defining the DiradR4ViridaUpdater target")
endif()

set(_packaging_dir "${CMAKE_CURRENT_LIST_DIR}")
get_filename_component(_packaging_tests_dir "${CMAKE_CURRENT_LIST_DIR}/../tests/packaging" ABSOLUTE)
set(_packaging_rc "${_packaging_dir}/windows/DiradR4ViridaUpdater.rc")
set(_packaging_manifest "${_packaging_dir}/windows/DiradR4ViridaUpdater.manifest")
set(_packaging_desktop "${_packaging_dir}/linux/DiradR4ViridaUpdater.desktop")

if(WIN32)
    # The .rc carries the version record and embeds the manifest itself.
    target_sources(DiradR4ViridaUpdater PRIVATE "${_packaging_rc}")
    set_source_files_properties("${_packaging_rc}" PROPERTIES OBJECT_DEPENDS "${_packaging_manifest}")
    if(MSVC)
        # Otherwise link.exe adds a second, generated manifest.
        target_link_options(DiradR4ViridaUpdater PRIVATE /MANIFEST:NO)
    endif()
elseif(UNIX AND NOT APPLE)
    include(GNUInstallDirs)
    install(TARGETS DiradR4ViridaUpdater RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    install(FILES "${_packaging_desktop}" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")

    if(BUILD_TESTING)
        # Debian's python3 with python3-pefile, not whatever python3 is first on PATH.
        add_test(NAME windows_resources
                 COMMAND /usr/bin/python3 "${_packaging_tests_dir}/check_windows_resources.py"
                         "${_packaging_rc}")
        add_test(NAME desktop_entry
                 COMMAND sh "${_packaging_tests_dir}/check_desktop_entry.sh" "${_packaging_desktop}")
        add_test(NAME install_layout
                 COMMAND sh "${_packaging_tests_dir}/check_install.sh"
                         "${CMAKE_COMMAND}" "${CMAKE_BINARY_DIR}" "${_packaging_desktop}" "$<CONFIG>")
        set_tests_properties(windows_resources desktop_entry install_layout
                             PROPERTIES LABELS packaging)
    endif()
endif()
