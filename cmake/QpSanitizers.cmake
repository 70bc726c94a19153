# Sanitizer builds. Each needs its own build directory.
if(QP_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QP_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Keep protobuf's map fields laid out as in the uninstrumented library.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/protobuf_tsan_layout.h>")
  add_link_options(-fsanitize=thread)
elseif(NOT QP_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QP_SANITIZE must be empty, 'address' or 'thread'")
endif()
