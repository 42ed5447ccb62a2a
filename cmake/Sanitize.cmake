# The sanitizer configuration: AddressSanitizer and UndefinedBehaviorSanitizer
# on everything that runs on the host, the freestanding driver and platform
# core included. Configure a build tree of its own with
#   CXX=clang++-14 cmake -S . -B build-sanitize -G Ninja -DRILVEX_SANITIZE=ON
# (`make test-sanitize` does this). RILVEX_SANITIZE set in the environment at
# the first configure turns it on as well, which is how `make test-sanitize`
# passes it through scripts/setup.
#
# - vptr is left out: kernel code has no RTTI, and the check needs it.
# - Every finding stops the process (no recovery), so a test with a finding
#   fails.
# - A finding ends a process with exit code 70 (cmake/sanitizer_options.cpp,
#   linked into every executable), never with an exit code the tool uses.
# - The bare-metal guest is left alone: it runs on an emulated PC without the
#   sanitizer runtimes.
#
# The fuzz build (RILVEX_FUZZ, `make fuzz` in build-fuzz/) is the sanitizer
# build with libFuzzer's coverage instrumentation on every object and the
# fuzz targets linked against libFuzzer (tests/fuzz).
foreach(name RILVEX_SANITIZE RILVEX_FUZZ)
  if(DEFINED ENV{${name}} AND NOT "$ENV{${name}}" STREQUAL "" AND NOT "$ENV{${name}}" STREQUAL "0")
    set(${name}_default ON)
  else()
    set(${name}_default OFF)
  endif()
endforeach()
option(RILVEX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ${RILVEX_SANITIZE_default})
option(RILVEX_FUZZ "Build the fuzz targets with libFuzzer (clang), sanitizers included" ${RILVEX_FUZZ_default})
if(RILVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "RILVEX_FUZZ needs clang (CXX=clang++-14)")
  endif()
  set(RILVEX_SANITIZE ON CACHE BOOL "" FORCE)
endif()

set(RILVEX_SANITIZE_FLAGS
    -fsanitize=address,undefined
    -fno-sanitize=vptr
    -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
if(RILVEX_FUZZ)
  list(APPEND RILVEX_SANITIZE_FLAGS -fsanitize=fuzzer-no-link)
endif()
set(RILVEX_UNSANITIZED_TARGETS rilvex_guest)

if(RILVEX_SANITIZE)
  message(STATUS "Sanitizers: ${RILVEX_SANITIZE_FLAGS}")
  set(rilvex_sanitized "$<NOT:$<IN_LIST:$<TARGET_PROPERTY:NAME>,${RILVEX_UNSANITIZED_TARGETS}>>")
  add_compile_options("$<${rilvex_sanitized}:${RILVEX_SANITIZE_FLAGS}>")
  add_link_options("$<${rilvex_sanitized}:${RILVEX_SANITIZE_FLAGS}>")
endif()

# Once every directory is read, each sanitized executable gets the options.
function(rilvex_sanitizer_options dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND NOT target IN_LIST RILVEX_UNSANITIZED_TARGETS)
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    rilvex_sanitizer_options(${subdirectory})
  endforeach()
endfunction()
if(RILVEX_SANITIZE)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL rilvex_sanitizer_options ${PROJECT_SOURCE_DIR})
endif()
