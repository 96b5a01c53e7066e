# The installed package: the exported targets (vexa::vexalogic, the
# transport it loads and, on Linux, the fake transport vexa::testing),
# vexalogic-config.cmake with its version file, vexalogic.pc and
# vexalogic-testing.pc, and the licence. The packages are relocatable: they
# find the prefix from where they lie, so an installed tree may be moved or
# installed with another --prefix.
include(CMakePackageConfigHelpers)

set(VEXA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexalogic)
install(EXPORT vexalogic-targets NAMESPACE vexa:: FILE vexalogic-targets.cmake
        DESTINATION ${VEXA_CMAKE_PACKAGE_DIR})
set(VEXA_LICENSE_DIR ${CMAKE_INSTALL_DATADIR}/doc/vexalogic)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vexalogic-config.cmake.in
  ${PROJECT_BINARY_DIR}/package/vexalogic-config.cmake
  INSTALL_DESTINATION ${VEXA_CMAKE_PACKAGE_DIR}
  PATH_VARS VEXA_LICENSE_DIR)
# One major version, one binary contract. The file also turns a 64-bit build
# away from the 32-bit Windows package, and the other way round.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/vexalogic-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/vexalogic-config.cmake
              ${PROJECT_BINARY_DIR}/package/vexalogic-config-version.cmake
        DESTINATION ${VEXA_CMAKE_PACKAGE_DIR})

# The licence: the text in share/doc/vexalogic/, its SPDX name in the CMake
# package (vexalogic_LICENSE, vexalogic_LICENSE_FILE) and in the .pc files.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${VEXA_LICENSE_DIR})

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH VEXA_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VEXA_PC_TO_PREFIX "${VEXA_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexalogic.pc.in ${PROJECT_BINARY_DIR}/package/vexalogic.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/vexalogic.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The fake transport for a host's unit tests, where it is installed (Linux).
if(NOT WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vexalogic-testing.pc.in
                 ${PROJECT_BINARY_DIR}/package/vexalogic-testing.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/vexalogic-testing.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# The Windows kit's own DLLs carry MinGW's run time statically and import only
# system DLLs. A host built by the same MinGW-w64 compiler without -static
# needs that compiler's run-time DLLs beside it: they ship in bin/ with ours.
if(MINGW)
  foreach(_dll libwinpthread-1.dll libstdc++-6.dll libgcc_s_dw2-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
      message(FATAL_ERROR "the compiler's run-time DLL ${_dll} was not found")
    endif()
    install(FILES ${_path} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endforeach()
endif()
