# Kernel code (the driver and the platform core) compiles freestanding: no
# exceptions, no RTTI, no C++ standard library headers, no thread-safe static
# guards, warnings as errors. Only the compiler's freestanding C headers and
# platform/include are visible.
set(RILVEX_FREESTANDING_FLAGS
    -ffreestanding
    -fno-exceptions
    -fno-rtti
    -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables
    -nostdinc++
    -Wno-multichar
    -Wall -Wextra -Werror)

function(rilvex_freestanding target)
  target_compile_options(${target} PRIVATE ${RILVEX_FREESTANDING_FLAGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/platform/include)
endfunction()
