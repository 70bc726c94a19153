# Every foo_test.cc under a directory becomes one test executable, linked with
# the whole library and the test support. Tests that need real components carry
# a label through a "// qp-test-labels: grpc ffmpeg" line in the file.
function(qp_add_tests_in dir)
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*_test.cc)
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
    set(_props TIMEOUT 300 ENVIRONMENT "QP_TEST_HELPER_DIR=${CMAKE_BINARY_DIR}/testing")
    if(_labels)
      list(APPEND _props LABELS "${_labels}")
    endif()
    gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  endforeach()
endfunction()
