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
if(DEFINED ENV{RILVEX_SANITIZE} AND NOT "$ENV{RILVEX_SANITIZE}" STREQUAL "" AND NOT "$ENV{RILVEX_SANITIZE}" STREQUAL "0")
  set(rilvex_sanitize_default ON)
else()
  set(rilvex_sanitize_default OFF)
endif()
option(RILVEX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ${rilvex_sanitize_default})

set(RILVEX_SANITIZE_FLAGS
    -fsanitize=address,undefined
    -fno-sanitize=vptr
    -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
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
