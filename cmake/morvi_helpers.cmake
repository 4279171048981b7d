# morvi_glob_library(NAME "dir1;dir2" PUBLIC deps...)
# One library per layer, from every .cpp in its folders. An empty layer becomes an
# interface library so that the targets above it link the same way at every stage.
function(morvi_glob_library name dirs)
  cmake_parse_arguments(ARG "" "" "PUBLIC" ${ARGN})
  set(_sources "")
  foreach(_dir IN LISTS dirs)
    file(GLOB_RECURSE _found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${_dir}/*.cpp ${CMAKE_SOURCE_DIR}/${_dir}/*.c)
    list(APPEND _sources ${_found})
  endforeach()
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
  endif()
endfunction()

# morvi_test_folder(DIR LIBS...): one GoogleTest executable per test folder.
function(morvi_test_folder dir)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  if(NOT _tests)
    return()
  endif()
  set(_name tests_${dir})
  add_executable(${_name} ${_tests})
  target_link_libraries(${_name} PRIVATE ${ARGN} morvi_test_paths GTest::gtest_main GTest::gmock)
  # The test code itself gains nothing from optimisation; the layers under test keep theirs.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${_name} PRIVATE -O0)
  endif()
  morvi_precompile(${_name} <gtest/gtest.h>)
  # Suites named *Concurrency* (in *_concurrency_test.cpp) are labelled unit-tsan: ctest's -L
  # is a regular expression, so both "-L unit" and "-L tsan" (the ThreadSanitizer pass of
  # scripts/test) select them. (A two-label list does not survive test discovery.)
  gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Concurrency*.*"
    PROPERTIES LABELS unit)
  gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 60 TEST_FILTER "*Concurrency*.*"
    PROPERTIES LABELS unit-tsan)
endfunction()
