/* Backups onto USB disks, discs and the backup image. */
#ifndef DVR_STORAGE_BACKUP_H
#define DVR_STORAGE_BACKUP_H

#include "storage/backup/disc.h"
#include "storage/backup/file_time.h"
#include "storage/backup/image.h"
#include "storage/backup/index_files.h"
#include "storage/backup/manager.h"
#include "storage/backup/slots.h"

#endif
