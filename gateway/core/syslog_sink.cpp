// The system syslog behind the log manager's syslog output.
#include "gateway/core/syslog_sink.h"

#include <syslog.h>

namespace {
class SystemSyslogSink final : public SyslogSink {
 public:
  void Open(const char* identity, int option, int facility) override { openlog(identity, option, facility); }
  void Write(int priority, const char* text) override { syslog(priority, "%s", text); }
  void Close() override { closelog(); }
};
}  // namespace

SyslogSink& SystemSyslog() {
  // Never destroyed: the log writer's thread may still write while the
  // process ends and static objects go.
  static SystemSyslogSink* const sink = new SystemSyslogSink;
  return *sink;
}
