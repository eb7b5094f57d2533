# vantrel_library(name SOURCES file... [DEPENDS target...]): a static library of
# the files named (relative to the calling folder; an interface library when it
# names none yet), compiled with our warnings and sanitizer flags
# (vantrel_build_flags). Each file is named, so that a new one is added on
# purpose and a build never depends on what happens to lie in a folder. Its
# headers are found as "<folder>/<name>.h": from the source tree here, and from
# include/vantrel (or, as <vantrel/<folder>/<name>.h>, from include) once installed.
function(vantrel_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPENDS" ${ARGN})
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vantrel_library(${name}): ${arg_UNPARSED_ARGUMENTS} is under neither SOURCES nor DEPENDS")
  endif()
  set(_vantrel_includes $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vantrel> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(arg_SOURCES)
    add_library(${name} STATIC ${arg_SOURCES})
    target_include_directories(${name} PUBLIC ${_vantrel_includes})
    target_link_libraries(${name} PUBLIC ${arg_DEPENDS} PRIVATE $<BUILD_INTERFACE:vantrel_build_flags>)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${_vantrel_includes})
    target_link_libraries(${name} INTERFACE ${arg_DEPENDS})
  endif()
endfunction()
