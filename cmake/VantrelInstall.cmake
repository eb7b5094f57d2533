# Where an installed Vantrel puts its files (the GNU install directories, under
# any prefix, DESTDIR honoured) and in which component. Each folder's
# CMakeLists.txt says what of it is installed, with the helpers below; the
# top-level one calls vantrel_install_package() after the folders.
#
#   runtime      the programs, their man pages, README and LICENSE
#   simulator    vantrel-sim, its modem-line preload library and man page
#   development  the device library: headers, static libraries, the CMake
#                package (find_package(Vantrel)) and vantrel.pc
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The simulator's private folder: the preload library is not for the linker.
set(VANTREL_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/vantrel)
set(VANTREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vantrel)
set(VANTREL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vantrel)
# The library's folder under the prefix this build is configured for (the
# simulator finds it from its own; the man pages name folders relative to the
# prefix only, so an install elsewhere reads right).
set(VANTREL_FULL_PKGLIBDIR ${CMAKE_INSTALL_FULL_LIBDIR}/vantrel)
if(WIN32)
  # A Windows user gets the program and its documents side by side, as the zip has them.
  set(VANTREL_INSTALL_PROGRAMDIR .)
  set(VANTREL_INSTALL_DOCDIR .)
else()
  set(VANTREL_INSTALL_PROGRAMDIR ${CMAKE_INSTALL_BINDIR})
  set(VANTREL_INSTALL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
endif()

# vantrel_install_program(target [MANPAGE page.N.in] [COMPONENT c]): the program
# into the programs' folder and its man page (beside the folder's
# CMakeLists.txt), with @PROJECT_VERSION@ filled in, into section N. The
# component is runtime unless given. The page may name @CMAKE_INSTALL_DOCDIR@
# and other variables of the caller, folders relative to the prefix. A new program of the tool is one line:
#   vantrel_install_program(vantrel-tool MANPAGE vantrel-tool.1.in)
function(vantrel_install_program target)
  cmake_parse_arguments(arg "" "MANPAGE;COMPONENT" "" ${ARGN})
  if(NOT arg_COMPONENT)
    set(arg_COMPONENT runtime)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${VANTREL_INSTALL_PROGRAMDIR} COMPONENT ${arg_COMPONENT})
  if(arg_MANPAGE AND NOT WIN32)
    get_filename_component(source ${arg_MANPAGE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(page ${arg_MANPAGE} NAME_WLE)
    if(NOT page MATCHES "\\.([1-9])$")
      message(FATAL_ERROR "man page ${arg_MANPAGE}: its name must end in .<section>.in")
    endif()
    configure_file(${source} ${CMAKE_CURRENT_BINARY_DIR}/${page} @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${page}
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1} COMPONENT ${arg_COMPONENT})
    # For the packages, which compress them (cmake/VantrelDebianDocs.cmake).
    set_property(GLOBAL APPEND PROPERTY VANTREL_MAN_PAGES ${arg_COMPONENT}:man${CMAKE_MATCH_1}/${page})
  endif()
endfunction()

# vantrel_install_library(target HEADERS h...): one static library of the
# device library, exported as Vantrel::<folder> (also its name in this build),
# with its public headers under include/vantrel/<folder>/.
function(vantrel_install_library target)
  cmake_parse_arguments(arg "" "" "HEADERS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${folder})
  add_library(Vantrel::${folder} ALIAS ${target})
  # Consumers need the language level of the headers, not our warnings.
  target_compile_features(${target} PUBLIC cxx_std_20)
  install(TARGETS ${target} EXPORT VantrelTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  install(FILES ${arg_HEADERS} DESTINATION ${VANTREL_INSTALL_INCLUDEDIR}/${folder} COMPONENT development)
  set_property(GLOBAL APPEND PROPERTY VANTREL_INSTALLED_LIBRARIES ${target})
endfunction()

# The libraries an installed library needs that are not ours (setupapi and the
# like), as linker flags for vantrel.pc.
function(_vantrel_system_libraries target out)
  get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  set(flags)
  foreach(dep IN LISTS deps)
    if(dep MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
      set(dep ${CMAKE_MATCH_1})
    endif()
    if(NOT dep OR TARGET ${dep} OR dep MATCHES "[$<>]")
      continue()
    elseif(dep MATCHES "^-")
      list(APPEND flags ${dep})
    else()
      list(APPEND flags -l${dep})
    endif()
  endforeach()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# The CMake package and the pkg-config file of the libraries installed above,
# and the documents of the runtime component.
function(vantrel_install_package)
  set(bin ${PROJECT_BINARY_DIR}/package)
  install(EXPORT VantrelTargets NAMESPACE Vantrel:: FILE VantrelTargets.cmake
          DESTINATION ${VANTREL_INSTALL_CMAKEDIR} COMPONENT development)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VantrelConfig.cmake.in ${bin}/VantrelConfig.cmake
                                INSTALL_DESTINATION ${VANTREL_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${bin}/VantrelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
  install(FILES ${bin}/VantrelConfig.cmake ${bin}/VantrelConfigVersion.cmake
          DESTINATION ${VANTREL_INSTALL_CMAKEDIR} COMPONENT development)

  # Linked in the order that a one-pass linker needs: users before what they use.
  get_property(libraries GLOBAL PROPERTY VANTREL_INSTALLED_LIBRARIES)
  list(REVERSE libraries)
  set(libs)
  set(system)
  foreach(library IN LISTS libraries)
    get_target_property(name ${library} OUTPUT_NAME)
    if(NOT name)
      set(name ${library})
    endif()
    list(APPEND libs -l${name})
    _vantrel_system_libraries(${library} flags)
    list(APPEND system ${flags})
  endforeach()
  list(REMOVE_DUPLICATES system)
  list(JOIN libs " " VANTREL_PC_LIBS)
  list(JOIN system " " VANTREL_PC_SYSTEM_LIBS)
  # The prefix is found from the file's own place, so the file is right in
  # whatever prefix the tree is installed into (cmake --install --prefix,
  # DESTDIR, a package).
  # An absolute library or include folder is taken as it is.
  if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
    set(VANTREL_PC_PREFIX_LINE "prefix=${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(VANTREL_PC_PREFIX_LINE "prefix=\${pcfiledir}/${up}")
  endif()
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
      set(VANTREL_PC_${dir} ${CMAKE_INSTALL_${dir}})
    else()
      set(VANTREL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vantrel.pc.in ${bin}/vantrel.pc @ONLY)
  install(FILES ${bin}/vantrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${VANTREL_INSTALL_DOCDIR} COMPONENT runtime)
  # The divers' guide to the page, with its pictures.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/guide DESTINATION ${VANTREL_INSTALL_DOCDIR} COMPONENT runtime)
endfunction()
