# The ThreadSanitizer build, a second opinion on the race scenarios:
#   CXX=clang++-14 cmake -S . -B build-tsan -G Ninja -DRILVEX_TSAN=ON
# (`make test-tsan` does this and runs a few scenarios). Each virtual
# processor is a fiber of its own to the sanitizer and a switch between
# processors synchronises nothing (platform/host/src/processors.cpp), so the
# sanitizer's happens-before sees only what the spin locks and other atomics
# order, as between processors of a real machine.
#
# Only the driver's own code is checked for races. The model around it (the
# kernel, HAL and port-class framework, the machine, the harness) is
# serialised by the processors' baton, which stands for the hardware's own
# serialisation of the bus and the clock; its plain memory accesses are left
# unchecked (cmake/tsan-model.ignore), its atomics (the spin locks) still
# order the driver's. The bare-metal guest is left alone.
option(RILVEX_TSAN "Build with ThreadSanitizer, the driver's code checked for races" OFF)
if(RILVEX_TSAN)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "RILVEX_TSAN needs clang (CXX=clang++-14)")
  endif()
  if(RILVEX_SANITIZE)
    message(FATAL_ERROR "RILVEX_TSAN and RILVEX_SANITIZE are separate builds")
  endif()
  set(RILVEX_TSAN_FLAGS
      -fsanitize=thread
      -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/tsan-model.ignore
      -fno-omit-frame-pointer)
  message(STATUS "ThreadSanitizer: ${RILVEX_TSAN_FLAGS}")
  set(rilvex_tsan_target "$<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,rilvex_guest>>")
  add_compile_options("$<${rilvex_tsan_target}:${RILVEX_TSAN_FLAGS}>")
  add_link_options("$<${rilvex_tsan_target}:-fsanitize=thread>")
  # Every executable gets the sanitizer's default options
  # (cmake/sanitizer_options.cpp: a finding stops the process, exit code 70).
  set(RILVEX_UNSANITIZED_TARGETS rilvex_guest)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL rilvex_sanitizer_options ${PROJECT_SOURCE_DIR})
endif()
