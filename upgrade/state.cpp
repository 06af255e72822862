#include "upgrade/upgrade.h"

up_global_t up_global;
