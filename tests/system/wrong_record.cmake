# A field list applied to the wrong record, and a list that does not fit its record, do not
# compile; the same code used rightly does (case 0), so a refusal is the misuse's own.
#   cmake -DCXX=... -DSOURCE=... -DINCLUDES="a;b" -P wrong_record.cmake
foreach(var CXX SOURCE INCLUDES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "wrong_record.cmake needs -D${var}=")
  endif()
endforeach()

set(flags -std=c++20 -fsyntax-only -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()

# case, what it is
set(cases
  "1;a configuration view given a board-description field"
  "2;a board-description view given a configuration field"
  "3;a 28-byte entry given another 28-byte record's field"
  "4;a view made from bytes of the wrong size"
  "5;a u16 field 4 bytes wide"
  "6;fields that overlap"
  "7;a field past the record's end")

set(failures "")
execute_process(COMMAND ${CXX} ${flags} -DCASE=0 ${SOURCE} RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  string(APPEND failures "the right use does not compile:\n${err}\n")
endif()
list(LENGTH cases count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET cases ${i} n)
  list(GET cases ${j} what)
  execute_process(COMMAND ${CXX} ${flags} -DCASE=${n} ${SOURCE} RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0)
    string(APPEND failures "compiles: ${what}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
math(EXPR refused "${count} / 2")
message("ok: ${refused} misuses refused, the right use compiles")
