// One diagnostic line of the network module through an optional Log.
// Lines are formatted here and handed on as "%s", so a text from a server
// can never act as a format.
#pragma once

#include "updater/model/log.h"

void NetLog(Log* log, const char* unit, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
