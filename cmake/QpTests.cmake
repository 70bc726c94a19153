# Every foo_test.cc under a directory becomes one test executable, linked with
# the whole library and the test support. Tests that need real components carry
# a label through a "// qp-test-labels: grpc ffmpeg" line in the file.
function(qp_add_tests_in dir)
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/${dir}/*_test.cc)
  foreach(_src IN LISTS _tests)
    get_filename_component(_name ${_src} NAME_WE)
    add_executable(${_name} ${_src})
    target_link_libraries(${_name} PRIVATE quelvora_testing GTest::gtest GTest::gmock GTest::gtest_main)
    file(STRINGS ${_src} _labels_line REGEX "qp-test-labels:")
    set(_labels "")
    if(_labels_line)
      string(REGEX REPLACE ".*qp-test-labels:[ ]*" "" _labels "${_labels_line}")
      string(REPLACE " " ";" _labels "${_labels}")
    endif()
    set(_props TIMEOUT 300 ENVIRONMENT "QP_TEST_HELPER_DIR=${PROJECT_BINARY_DIR}/testing")
    gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
    if(_labels)
      # Set by a file ctest reads after the discovered tests: a list passed
      # through gtest_discover_tests' PROPERTIES is split into arguments, so
      # only the first of several labels would stick.
      set(_labels_file "${CMAKE_CURRENT_BINARY_DIR}/${_name}_labels.cmake")
      file(WRITE "${_labels_file}"
           "foreach(_t IN LISTS ${_name}_TESTS)\n"
           "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"${_labels}\")\n"
           "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_labels_file}")
    endif()
  endforeach()
endfunction()
