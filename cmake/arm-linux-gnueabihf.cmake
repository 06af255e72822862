# The recorders: 32-bit little-endian ARM, Debian's cross compilers (g++-arm-linux-gnueabihf)
# and the armhf packages of the libraries (dpkg --add-architecture armhf), found without a
# sysroot. Debian's default armhf target has no hardware divide; it stays the target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# ctest runs the cross-built tests (and gtest's discovery) through qemu-user. A test that
# starts an ARM program itself (fwkeeper) needs qemu-arm registered with binfmt_misc, with
# its interpreter opened at registration (flag F), so that it works in the test world's
# mount namespace as well: scripts/test registers it.
find_program(DVR_QEMU_ARM qemu-arm-static)
if(DVR_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DVR_QEMU_ARM})
endif()

# GCC notes, at every function that takes a value of a type aligned to 8 bytes, that the
# passing of such arguments changed in GCC 7.1 (-Wpsabi). Everything of a build comes from
# one compiler, so the note tells nothing, and hundreds of them hide the real warnings in a
# log. Only this build: the other targets have no such note to silence.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
