# Packages made with CPack from the install components (cmake/VantrelInstall.cmake).
#
# Linux: one Debian package per component, vantrel (runtime), vantrel-sim
# (simulator) and vantrel-dev (development), so a user takes the tool without
# the test bench and the headers. Configure with -DCMAKE_INSTALL_PREFIX=/usr
# for them, so that the man pages name the folders the packages use. Then
#   cpack --config <build>/CPackConfig.cmake -G DEB
# Windows: a zip of Vantrel.exe and vantrel-tool.exe with README.md and LICENSE. Elsewhere a
# tarball of the whole install.
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "The Vantrel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(VANTREL_PACKAGE_MAINTAINER "The Vantrel developers <vantrel@example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL runtime)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)

  # The installer (packaging/windows/installer.nsi.in), made by NSIS from the
  # runtime component staged under the build tree: `cmake --build B --target installer`.
  find_program(VANTREL_MAKENSIS makensis)
  if(VANTREL_MAKENSIS)
    set(VANTREL_STAGE ${PROJECT_BINARY_DIR}/installer/stage)
    set(VANTREL_INSTALLER ${PROJECT_BINARY_DIR}/installer/vantrel-${PROJECT_VERSION}-setup.exe)
    set(VANTREL_ICON ${PROJECT_SOURCE_DIR}/packaging/windows/vantrel.ico)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi.in ${PROJECT_BINARY_DIR}/installer/installer.nsi @ONLY)
    add_custom_command(OUTPUT ${VANTREL_INSTALLER}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${VANTREL_STAGE}
      COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --component runtime --prefix ${VANTREL_STAGE}
      COMMAND ${VANTREL_MAKENSIS} -V2 ${PROJECT_BINARY_DIR}/installer/installer.nsi
      DEPENDS vantrel vantrel-tool ${PROJECT_BINARY_DIR}/installer/installer.nsi
              ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
      COMMENT "NSIS: ${VANTREL_INSTALLER}"
      VERBATIM)
    add_custom_target(installer ALL DEPENDS ${VANTREL_INSTALLER})
  endif()
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
  # vantrel-sim only from a build that has the simulator.
  set(CPACK_COMPONENTS_ALL runtime development)
  if(TARGET vantrel-sim)
    list(INSERT CPACK_COMPONENTS_ALL 1 simulator)
  endif()
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTREL_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vantrel)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS vantrel-sim)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"reset, identify and back up a dive computer on its download interface
vantrel looks for a D9 or D6 dive computer behind a D-type download
interface, then for a Cobra2 or Vyper2 behind a C2/V2-type interface, on
the serial port it is given, and sends the one it finds the reset command.
vantrel-tool lists the serial ports, identifies the dive computer, and
backs up and verifies its memory.")

  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME vantrel-sim)
  set(CPACK_DEBIAN_SIMULATOR_DESCRIPTION
"simulated dive-computer download interface on a pseudo-terminal
vantrel-sim plays a D-type or C2/V2-type download interface with a D9, D6,
Cobra2 or Vyper2 dive computer behind it, in real time, on a
pseudo-terminal. A preload library gives the pseudo-terminal modem lines.
It is the test bench for vantrel and for other programs that talk to these
interfaces.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME vantrel-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"dive-computer device library of vantrel (static, C++20)
The library that vantrel is built on: the serial link with its checksummed
frames and retries, detection, memory reads and writes and raw commands
for the dive computers behind the D-type and C2/V2-type download
interfaces. Headers, static libraries, a CMake package (Vantrel) and a
pkg-config file (vantrel).")

  # Every package gets the copyright file and changelog Debian wants in its
  # documents folder, and its man pages compressed: for the packages only, not
  # for cmake --install.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/VantrelDebianDocs.cmake)
  set(CPACK_VANTREL_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_VANTREL_DOCROOT ${CMAKE_INSTALL_DATAROOTDIR}/doc)
  set(CPACK_VANTREL_MANDIR ${CMAKE_INSTALL_MANDIR})
  get_property(CPACK_VANTREL_MAN_PAGES GLOBAL PROPERTY VANTREL_MAN_PAGES)  # component:manN/page
else()
  set(CPACK_GENERATOR TGZ)
endif()

include(CPack)
