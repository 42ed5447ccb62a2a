# Kernel code (the driver and the platform core) compiles freestanding: no
# exceptions, no RTTI, no C++ standard library headers, no thread-safe static
# guards, warnings as errors. Only the compiler's freestanding C headers and
# platform/include are visible. Pool tags are the published four-character
# constants ('rCcP'), and static tables take GUIDs as the published flat
# initializer lists (STATICGUIDOF), which clang would want braced.
set(RILVEX_FREESTANDING_FLAGS
    -ffreestanding
    -fno-exceptions
    -fno-rtti
    -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables
    -nostdinc++
    -Wall -Wextra -Werror
    -Wno-multichar -Wno-missing-braces)

function(rilvex_freestanding target)
  target_compile_options(${target} PRIVATE ${RILVEX_FREESTANDING_FLAGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/platform/include)
endfunction()
