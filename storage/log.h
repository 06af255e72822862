/* The logs: the ring databases of events, system and user actions, the user-action text file
 * and the POS log. */
#ifndef DVR_STORAGE_LOG_H
#define DVR_STORAGE_LOG_H

#include "storage/log/log_db.h"
#include "storage/log/pos_log.h"
#include "storage/log/user_log.h"

#endif
