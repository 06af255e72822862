/* USB memory sticks: mounting, OEM files, the recorder's layout, the PC player and the
 * marker files. */
#ifndef DVR_STORAGE_USB_H
#define DVR_STORAGE_USB_H

#include "storage/usb/usb_memory.h"

#endif
