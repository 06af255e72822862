// The update package "flash.bin", checked before anything of the recorder is touched.
#pragma once

namespace dvr::up {

struct ImageExtents;

// Opens flash.bin in the working directory and reads it through once: its descriptor, or -1
// after one line on standard output that names what is wrong ("open upgrade file error" when
// it cannot be opened; not a regular file; short by N bytes; a read error at an offset).
// A package that fails here has changed nothing: no program stopped, no flash erased. On the
// way it notes in `images` how much of each image's region is not a blank tail.
int open_checked_package(ImageExtents& images);

}  // namespace dvr::up
