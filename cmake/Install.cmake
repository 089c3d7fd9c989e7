# What `cmake --install` puts into the prefix, in two components:
#   Runtime      the three programs, the panel's pictures, desktop files, manual pages, documents
#   Development  the engine as static libraries with their headers and a CMake package:
#                find_package(Dravolin) gives Dravolin::engine and one Dravolin::<library> per folder
# Nothing from tests/ or bench/ is installed.

include(CMakePackageConfigHelpers)

set(DRAVOLIN_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/dravolin-panel)
set(DRAVOLIN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Dravolin)

# --- Runtime
install(TARGETS dravolin-cli dravolin-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
if(DRAVOLIN_WITH_GUI)
  # The pictures and the application icon are installed by images/, the desktop files by
  # packaging/, the manual pages by man/.
  install(TARGETS dravolin-panel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()
# The documents for users: a README of their own (the one at the top of the source tree is for
# developers), the user guide, the CLI's guide, the register map and the page on serial adapters
# that the guide links to, and what changed in each release (NEWS.md, linked from the README).
# Every relative link among them resolves inside the folder.
install(FILES docs/README.user.md DESTINATION ${DRAVOLIN_INSTALL_DOCDIR} RENAME README.md COMPONENT Runtime)
install(FILES docs/user-guide.md docs/dravolin-cli.md docs/register-map.md docs/serial-adapters.md NEWS.md
        DESTINATION ${DRAVOLIN_INSTALL_DOCDIR} COMPONENT Runtime)
install(DIRECTORY docs/screenshots DESTINATION ${DRAVOLIN_INSTALL_DOCDIR} COMPONENT Runtime
        FILES_MATCHING PATTERN "*.png")

# --- Development
# A complete project on the installed engine, in the development package's documents.
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libdravolin-dev/examples
        COMPONENT Development)
set(engine_targets dravolin_engine dravolin_modbus_codec)
foreach(lib ${DRAVOLIN_ENGINE_LIBRARIES})
  list(APPEND engine_targets dravolin_${lib})
  install(DIRECTORY ${lib}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dravolin/${lib}
          COMPONENT Development FILES_MATCHING PATTERN "*.h")
endforeach()
install(TARGETS ${engine_targets} EXPORT DravolinTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dravolin)
install(EXPORT DravolinTargets NAMESPACE Dravolin:: DESTINATION ${DRAVOLIN_INSTALL_CMAKEDIR}
        COMPONENT Development)
configure_package_config_file(cmake/DravolinConfig.cmake.in ${CMAKE_BINARY_DIR}/DravolinConfig.cmake
                              INSTALL_DESTINATION ${DRAVOLIN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/DravolinConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/DravolinConfig.cmake ${CMAKE_BINARY_DIR}/DravolinConfigVersion.cmake
        DESTINATION ${DRAVOLIN_INSTALL_CMAKEDIR} COMPONENT Development)
