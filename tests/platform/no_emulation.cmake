# The programs and the library that ship hold no emulation: no symbol of it, and not the
# name of the board settings file that would switch it on.
#   cmake -DNM=... -DFILES="a;b" -P no_emulation.cmake
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${NM} -C ${file} OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  string(REGEX MATCHALL "[^\n]*(dvr::emul::|media_memory_at)[^\n]*" found "${symbols}")
  if(found)
    list(GET found 0 first)
    message(FATAL_ERROR "${file} holds emulation: ${first}")
  endif()
  file(STRINGS ${file} settings REGEX "/dev/emulation")
  if(settings)
    message(FATAL_ERROR "${file} names /dev/emulation")
  endif()
endforeach()
message("ok")
