# vantrel_library(name dir deps...): a static library of the .cpp files in dir
# (an interface library while the folder has none yet), compiled with our
# warnings and sanitizer flags (vantrel_build_flags). Its headers are found
# as "<folder>/<name>.h": from the source tree here, and from include/vantrel
# (or, as <vantrel/<folder>/<name>.h>, from include) once installed.
function(vantrel_library name dir)
  set(_vantrel_includes $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vantrel> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main_[a-z]+\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${_vantrel_includes})
    target_link_libraries(${name} PUBLIC ${ARGN} PRIVATE $<BUILD_INTERFACE:vantrel_build_flags>)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${_vantrel_includes})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()
