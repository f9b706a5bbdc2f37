# quillon_discover_tests(<target> LABELS <label>... [TIMEOUT <seconds>])
#
# Registers a GoogleTest program's tests with CTest. gtest_discover_tests
# splits a list given through its PROPERTIES, so the labels (often
# "core;threads") are set from an include file CTest reads after the
# discovered tests.
function(quillon_discover_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS" ${ARGN})
  foreach(label ${ARG_LABELS})
    quillon_label_programs(${label} ${target})
  endforeach()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  # Under Wine the first listing may have to make the Wine prefix (10-20 s).
  set(discovery_timeout 30)
  if(WIN32)
    set(discovery_timeout 120)
  endif()
  gtest_discover_tests(${target} TEST_LIST ${target}_tests DISCOVERY_TIMEOUT ${discovery_timeout})
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_file}
    "set_tests_properties(\${${target}_tests} PROPERTIES LABELS \"${ARG_LABELS}\" TIMEOUT ${ARG_TIMEOUT})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# quillon_core_test(<name> <labels> <sources>...)
#
# A GoogleTest program of the core and the simulator, discovered with
# quillon_discover_tests under those labels.
function(quillon_core_test name labels)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE quillon::core quillon::sim quillon::testsupport GTest::gtest_main
    quillon::options)
  quillon_discover_tests(${name} LABELS ${labels} TIMEOUT 120)
endfunction()

# quillon_label_programs(<label> <target>...)
#
# Names the programs the tests of a label run. tests/CMakeLists.txt makes a
# target tests-<label> that builds just those (and what they depend on), so
# a build that runs only one label's tests need not build the whole tree
# (CI's ThreadSanitizer step).
function(quillon_label_programs label)
  set_property(GLOBAL APPEND PROPERTY QUILLON_LABEL_PROGRAMS_${label} ${ARGN})
endfunction()
