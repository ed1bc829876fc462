// The syslog priority of a log level, shared by the daemon's and the
// updater's logs: 0 and 1 LOG_ERR, 2 LOG_WARNING, 3 LOG_INFO, 4 LOG_NOTICE,
// 5 and above LOG_DEBUG.
#pragma once

#include <syslog.h>

inline int SyslogPriority(int level) {
  if (level <= 1) return LOG_ERR;
  switch (level) {
    case 2:
      return LOG_WARNING;
    case 3:
      return LOG_INFO;
    case 4:
      return LOG_NOTICE;
    default:
      return LOG_DEBUG;
  }
}
