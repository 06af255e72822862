# Installs the build under a prefix of its own and builds a C program of the recorder against
# that tree alone, through its pkg-config file, then runs it: the installed headers, library
# and link flags are all a program needs.
#
#   cmake -DBUILD_DIR=... -DBOARD=... -DCC=... -DSOURCE=... -DWORK_DIR=... [-DEMULATOR=...]
#         -P installed_tree.cmake
foreach(var BUILD_DIR BOARD CC SOURCE WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "installed_tree.cmake needs -D${var}=")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()
foreach(file lib/dvr/${BOARD}/libdvr.a bin/${BOARD}/fwkeeper bin/${BOARD}/tzset
             include/dvr/${BOARD}/board_build.h include/dvr/system/machine_info.h)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The installed pkg-config files only; ${pcfiledir} places the tree.
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
execute_process(COMMAND pkg-config --cflags --libs dvr-${BOARD}
                RESULT_VARIABLE status OUTPUT_VARIABLE flags ERROR_VARIABLE err
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config dvr-${BOARD}: ${err}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")

# Nothing of the checkout or the build tree on the program's include path.
set(program ${WORK_DIR}/program)
execute_process(COMMAND ${CC} -o ${program} ${SOURCE} ${flags}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the program does not build against the installed tree:\n${out}")
endif()
execute_process(COMMAND ${EMULATOR} ${program} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "^ok")
  message(FATAL_ERROR "the program built against the installed tree failed (${status}):\n${out}")
endif()
message("ok: ${out}")
