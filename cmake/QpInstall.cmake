# Installation: what `cmake --install` puts in a prefix, and nothing else
# (no tests, test support, examples or benchmarks).
#
#   include/quelvora_protocol/**.h, include/quelvora/**.h   the public headers,
#       with the same include paths as in the tree ("quelvora_protocol/base_runner.h",
#       "quelvora/api/service.pb.h" from the generated API code)
#   lib/libquelvora_protocol.a                             one archive holding the
#       library, the SDK stand-in, the shared primitives and the API messages
#   lib/cmake/quelvora_protocol/                           the CMake package:
#       find_package(quelvora_protocol CONFIG) gives quelvora_protocol::quelvora_protocol
#   lib/pkgconfig/quelvora_protocol.pc                     the pkg-config file
#
# The four in-tree archives (quelvora_api, qp_core, quelvora_sdk,
# quelvora_protocol) ship as a single archive: a consumer links one library
# whatever parts it uses, the generated protobuf descriptors exist exactly once
# in any program, and the installed file names do not claim generic names such
# as libqp_core.a.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_qp_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quelvora_protocol)

# In-tree consumers (add_subdirectory) use the same name as installed ones.
add_library(quelvora_protocol::quelvora_protocol ALIAS quelvora_protocol)

# The installed archive, made from the objects the in-tree archives are made of
# (nothing is compiled twice).
add_library(quelvora_protocol_package STATIC
  $<TARGET_OBJECTS:quelvora_api>
  $<TARGET_OBJECTS:qp_core>
  $<TARGET_OBJECTS:quelvora_sdk>
  $<TARGET_OBJECTS:quelvora_protocol>)
set_target_properties(quelvora_protocol_package PROPERTIES
  OUTPUT_NAME quelvora_protocol
  EXPORT_NAME quelvora_protocol
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/package
  LINKER_LANGUAGE CXX)
target_include_directories(quelvora_protocol_package INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The public headers use C++20 (coroutines) and include gRPC and protobuf
# headers; the archive also calls into spdlog and FFmpeg's demuxing library and
# needs threads. Keep this list
# in step with find_dependency() in quelvora_protocolConfig.cmake.in and
# Requires in quelvora_protocol.pc.in.
target_compile_features(quelvora_protocol_package INTERFACE cxx_std_20)
target_link_libraries(quelvora_protocol_package INTERFACE
  gRPC::grpc++ protobuf::libprotobuf spdlog::spdlog Threads::Threads
  "$<BUILD_INTERFACE:PkgConfig::QP_LIBAV>"
  "$<INSTALL_INTERFACE:quelvora_protocol::libav>")

# `cmake --install` may follow a build of only some targets (the demo, the
# example runner), which does not make the archive. The install step then
# builds it first: when it is missing or older than one of its objects. After a
# full build it is up to date, so the `install` target (which builds everything
# first) never starts a build from inside its own.
# The top of the build tree, also when this project is a subdirectory of
# another: `cmake --build` takes nothing else.
install(CODE "set(_qp_build_dir \"${CMAKE_BINARY_DIR}\")")
install(CODE [[
  set(_qp_archive "$<TARGET_FILE:quelvora_protocol_package>")
  set(_qp_objects "$<TARGET_OBJECTS:quelvora_api>;$<TARGET_OBJECTS:qp_core>;$<TARGET_OBJECTS:quelvora_sdk>;$<TARGET_OBJECTS:quelvora_protocol>")
  set(_qp_stale FALSE)
  if(NOT EXISTS "${_qp_archive}")
    set(_qp_stale TRUE)
  else()
    foreach(_qp_object IN LISTS _qp_objects)
      if(NOT EXISTS "${_qp_object}" OR "${_qp_object}" IS_NEWER_THAN "${_qp_archive}")
        set(_qp_stale TRUE)
        break()
      endif()
    endforeach()
  endif()
  if(_qp_stale)
    message(STATUS "Building the library archive before installing it")
    set(_qp_config "")
    if(CMAKE_INSTALL_CONFIG_NAME)
      set(_qp_config --config "${CMAKE_INSTALL_CONFIG_NAME}")
    endif()
    execute_process(
      COMMAND "${CMAKE_COMMAND}" --build "${_qp_build_dir}" ${_qp_config}
              --target quelvora_protocol_package
      RESULT_VARIABLE _qp_result)
    if(NOT _qp_result EQUAL 0)
      message(FATAL_ERROR "Building the library archive failed; nothing was installed")
    endif()
  endif()
]])
install(TARGETS quelvora_protocol_package EXPORT quelvora_protocolTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/quelvora_protocol ${PROJECT_SOURCE_DIR}/quelvora
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h"
  PATTERN "*_test.h" EXCLUDE)
install(DIRECTORY ${PROJECT_BINARY_DIR}/proto/gen/quelvora/api
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quelvora
  FILES_MATCHING PATTERN "*.pb.h")

install(EXPORT quelvora_protocolTargets
  NAMESPACE quelvora_protocol::
  DESTINATION ${_qp_package_dir})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/quelvora_protocolConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/quelvora_protocolConfig.cmake
  INSTALL_DESTINATION ${_qp_package_dir})
# 0.x: a new minor version may break the interface.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/quelvora_protocolConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/quelvora_protocolConfig.cmake
  ${PROJECT_BINARY_DIR}/package/quelvora_protocolConfigVersion.cmake
  DESTINATION ${_qp_package_dir})

# The .pc file finds the prefix from its own place, so the prefix given to
# `cmake --install --prefix` (or a moved tree) works without reconfiguring.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "quelvora_protocol.pc needs a relative CMAKE_INSTALL_LIBDIR")
endif()
file(RELATIVE_PATH QP_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" QP_PC_TO_PREFIX "${QP_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quelvora_protocol.pc.in
  ${PROJECT_BINARY_DIR}/package/quelvora_protocol.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/quelvora_protocol.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
