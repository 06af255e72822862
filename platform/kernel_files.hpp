// The files the kernel writes for its readers: /proc/partitions, /proc/mounts, /proc/scsi and
// /proc/ide. Storage code reads them through here and nowhere else, so that an emulated
// board can show a kernel of the recorder's kind (with /proc/scsi and /proc/ide, which this
// machine's kernel and the test VM's lack) while the board variant reads the real paths only
// (platform/README.md, "Kernel files").
#pragma once

namespace dvr::platform {

// Opens the kernel file at `path` for reading (close-on-exec): a descriptor, or -1 with errno.
int open_kernel_file(const char* path);

// Whether a kernel file or directory is at `path` (/proc/scsi/usb-storage is a directory).
bool kernel_file_exists(const char* path);

}  // namespace dvr::platform
