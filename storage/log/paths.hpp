// Where the logs live, for the library's own code: values, which threads may ask for at
// once. The C getters of log_db.h hand the same answers to C callers in a buffer of the
// calling thread.
#pragma once

#include "board_build.h"

#include <string>

namespace dvr::logdb {

// The log directory: "" when there is none.
std::string log_dir();
#if DVR_BOARD_NEWER
// log_db_dir's answer: the directory of two-channel boards.
std::string two_channel_dir();
#endif

// "DIR/event_log.db", "DIR/system_log.db" and the user log's file; "" without a directory.
std::string event_log_file();
std::string system_log_file();
std::string user_log_file();

}  // namespace dvr::logdb
