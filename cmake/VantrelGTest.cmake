# GoogleTest for the tests. Natively it is the installed package; a cross build
# compiles it from its sources (Debian's googletest package, /usr/src/googletest).
# Without it the tests are left out with one line, unless the build requires it
# (CMAKE_REQUIRE_FIND_PACKAGE_GTest=ON, as the presets and scripts set).
if(CMAKE_CROSSCOMPILING)
  set(VANTREL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for a cross build")
  if(EXISTS ${VANTREL_GTEST_SOURCE_DIR}/CMakeLists.txt AND NOT CMAKE_DISABLE_FIND_PACKAGE_GTest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${VANTREL_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    set(GTest_FOUND TRUE)
  endif()
else()
  find_package(GTest)
endif()

if(NOT GTest_FOUND)
  if(CMAKE_REQUIRE_FIND_PACKAGE_GTest)
    message(FATAL_ERROR "GoogleTest not found, and this build requires the tests")
  endif()
  message(STATUS "GoogleTest not found: building without the tests")
  set(VANTREL_TESTS OFF)
endif()
