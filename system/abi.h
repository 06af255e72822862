/* What a program and the library must be built alike for, beyond what the headers declare.
 *
 * time_t and off_t are 64 bits wide on every target: recording files pass 2 GiB, and a
 * recorder keeps working after 2038. On the 32-bit boards glibc makes them so only with
 * -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64, and the library is built with both; a program
 * built without them would hand 32-bit values to functions that take 64-bit ones, and
 * nothing at link time would say so. Every public header includes this one (or one that
 * does). */
#ifndef DVR_SYSTEM_ABI_H
#define DVR_SYSTEM_ABI_H

#if __SIZEOF_LONG__ == 4 &&                                                     \
    !(defined _TIME_BITS && _TIME_BITS == 64 && defined _FILE_OFFSET_BITS && \
      _FILE_OFFSET_BITS == 64)
#error "the recorder's library takes 64-bit time_t and off_t: build with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
#endif

#endif
