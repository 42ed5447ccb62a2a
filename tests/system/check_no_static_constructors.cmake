# Fails when a kernel library carries static constructors: an .init_array or
# .ctors section in any of its objects means code would run before
# DriverEntry, which the real platform never does. With SKIP set the check
# only prints why it does not apply.
if(DEFINED SKIP)
  message("SKIP: ${SKIP}")
  return()
endif()
execute_process(COMMAND readelf -S -W ${LIB} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()
if(sections MATCHES "\\.init_array|\\.ctors")
  message(FATAL_ERROR "${LIB} has static constructors")
endif()
message(STATUS "${LIB}: no static constructors")
