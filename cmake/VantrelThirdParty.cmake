# Header-only libraries from the system, each behind an INTERFACE target of ours:
#
#   vantrel_json   nlohmann-json (Debian: nlohmann-json3-dev)
#   vantrel_asio   Boost.Asio and Boost.Beast (Debian: libboost-dev), with what
#                  a program that uses them links: threads, and on Windows the
#                  Winsock libraries
#
# A native build finds them as CMake packages. A cross build (MinGW-w64) must not
# search the build machine's /usr/include, whose C library headers are not the
# target's: it gets a folder in the build tree with links to these libraries
# alone, as a system folder (no warnings of ours in them).
set(VANTREL_HOST_INCLUDEDIR /usr/include CACHE PATH "Where a cross build finds the header-only libraries")

function(_vantrel_staged_headers target)
  set(stage ${PROJECT_BINARY_DIR}/third-party/include)
  foreach(folder IN LISTS ARGN)
    if(NOT EXISTS ${VANTREL_HOST_INCLUDEDIR}/${folder})
      message(FATAL_ERROR "${VANTREL_HOST_INCLUDEDIR}/${folder} not found (Debian: nlohmann-json3-dev, libboost-dev)")
    endif()
    if(NOT EXISTS ${stage}/${folder})
      file(MAKE_DIRECTORY ${stage})
      file(CREATE_LINK ${VANTREL_HOST_INCLUDEDIR}/${folder} ${stage}/${folder} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} SYSTEM INTERFACE $<BUILD_INTERFACE:${stage}>)
endfunction()

add_library(vantrel_json INTERFACE)
add_library(vantrel_asio INTERFACE)
if(CMAKE_CROSSCOMPILING)
  _vantrel_staged_headers(vantrel_json nlohmann)
  _vantrel_staged_headers(vantrel_asio boost)
else()
  find_package(nlohmann_json 3.10 CONFIG)
  if(NOT nlohmann_json_FOUND)
    message(FATAL_ERROR "nlohmann-json 3.10 or newer not found (Debian: nlohmann-json3-dev; vcpkg: nlohmann-json): "
                        "vantrel-tool writes its JSON with it")
  endif()
  target_link_libraries(vantrel_json INTERFACE nlohmann_json::nlohmann_json)
  find_package(Boost 1.74 REQUIRED)
  target_link_libraries(vantrel_asio INTERFACE Boost::headers)
endif()

find_package(Threads REQUIRED)
target_link_libraries(vantrel_asio INTERFACE Threads::Threads)
# The one Asio we use is header-only; Windows 7 is the oldest system it is built for.
target_compile_definitions(vantrel_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)
if(WIN32)
  target_compile_definitions(vantrel_asio INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(vantrel_asio INTERFACE ws2_32 mswsock)
endif()
# GCC (12, with the sanitizers) reports storage "maybe used uninitialized" deep
# inside Beast's parser (a boost::optional), at our files where it is inlined,
# so the system-header exemption no longer covers it; a false positive, kept
# out of the files that use Beast.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(vantrel_asio INTERFACE -Wno-maybe-uninitialized)
endif()
