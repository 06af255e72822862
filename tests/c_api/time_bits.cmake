# Compiles each public header alone, as the first line of a C program, once with the flags
# of 64-bit time_t and off_t and once without them. With them every header compiles on
# every target; without them a 32-bit target refuses each header with the library's
# message, and a 64-bit one (where both are 64 bits anyway) compiles it.
#
#   cmake -DCC=... -DSOURCE_DIR=... -DINCLUDE_DIR=... -DPOINTER_SIZE=4|8 -DWORK_DIR=... -P time_bits.cmake
foreach(var CC SOURCE_DIR INCLUDE_DIR POINTER_SIZE WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "time_bits.cmake needs -D${var}=")
  endif()
endforeach()

file(GLOB headers RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/system/*.h ${SOURCE_DIR}/status/*.h ${SOURCE_DIR}/storage/*.h
  ${SOURCE_DIR}/platform/*.h)
list(SORT headers)
if(NOT headers)
  message(FATAL_ERROR "no public headers under ${SOURCE_DIR}")
endif()

set(refusal "takes 64-bit time_t and off_t")
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures "")
foreach(header IN LISTS headers)
  string(MAKE_C_IDENTIFIER ${header} name)
  set(program ${WORK_DIR}/${name}.c)
  file(WRITE ${program} "#include \"${header}\"\nint main(void) { return 0; }\n")
  set(compile ${CC} -fsyntax-only -I${SOURCE_DIR} -I${INCLUDE_DIR}
      -U_TIME_BITS -U_FILE_OFFSET_BITS ${program})

  execute_process(COMMAND ${compile} -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64
                  RESULT_VARIABLE with_status ERROR_VARIABLE with_err)
  if(NOT with_status EQUAL 0)
    string(APPEND failures "${header} does not compile with the flags:\n${with_err}\n")
  endif()

  execute_process(COMMAND ${compile} RESULT_VARIABLE without_status ERROR_VARIABLE without_err)
  if(POINTER_SIZE EQUAL 4)
    if(without_status EQUAL 0 OR NOT without_err MATCHES "${refusal}")
      string(APPEND failures "${header} is not refused without the flags:\n${without_err}\n")
    endif()
  elseif(NOT without_status EQUAL 0)
    string(APPEND failures "${header} does not compile without the flags:\n${without_err}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH headers count)
if(POINTER_SIZE EQUAL 4)
  message("ok: ${count} headers, each refused without 64-bit time_t and off_t")
else()
  message("ok: ${count} headers, each compiled with and without the flags")
endif()
