// One diagnostic line of the network module through an optional Log.
// Lines are formatted here and handed on as "%s", so a text from a server
// can never act as a format.
#pragma once

#include "updater/model/log.h"

void NetLog(Log* log, const char* unit, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The same at another level: an operator's line (kLogError) names what the
// module could not do, such as a proxy it cannot reach.
void NetLogAt(Log* log, const char* unit, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
