// The process entry of vestra: command line, owner change, pid file,
// detaching with the start-up handshake, giving up root for good, standard
// streams, engine processes, tracing, the top component and its control
// loop, exit code.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "gateway/daemon/engine_link.h"
#include "gateway/daemon/engine_user.h"
#include "gateway/daemon/exit_codes.h"
#include "gateway/daemon/interceptor_component.h"
#include "gateway/daemon/pid_file.h"
#include "gateway/daemon/privileged_helper.h"
#include "gateway/daemon/process_owner.h"
#include "gateway/daemon/signal_wait.h"
#include "gateway/daemon/startup_failure.h"
#include "gateway/daemon/startup_pipe.h"
#include "gateway/daemon/startup_settings.h"
#include "gateway/core/log.h"
#include "gateway/core/monitor.h"
#include "gateway/core/program_exit.h"
#include "gateway/core/strings.h"

namespace {
// Ends the process with code, after telling the launcher when detached.
[[noreturn]] void Fail(int code) {
  ReportStartup(code);
  std::exit(code);
}

// The message of a failure after the pid file was written: standard error
// when attached, else the trace file path.
void ReportText(const std::string& text) {
  if (Startup().no_daemon) {
    std::fputs(text.c_str(), stderr);
  } else {
    WriteToTracePath(text.c_str(), true);
  }
}

// A start-up failure with its cause and a hint: on standard error when
// attached, else handed to the launcher, which prints it on the terminal it
// was started from. The log and the trace have their own lines. A
// configuration that cannot be read is named here, with what stops the
// owner user; the reload's log line keeps its short text.
void ReportStartupFailure(int code, const std::string& message) {
  std::string full = message;
  if (code == kExitConfigOpen) {
    const std::string& file = Startup().config_file;
    const std::string why = WhyCannotRead(file);
    full += " " + file + (why.empty() ? std::string() : ": " + why);
  }
  const std::string text = StartupFailureText(code, full);
  if (Startup().no_daemon) {
    std::fputs(text.c_str(), stderr);
  } else {
    SetStartupFailureText(text);
  }
}

// After the pid file the daemon gives up root for good, in every thread: a
// helper forked first keeps it for binding low ports and removing the pid
// file. 0, or -1.
int LeaveStartIds(const StartupSettings& settings) {
  const ProcessOwner& owner = Owner();
  if (owner.change_off) return 0;
  if (RunsAsRoot() && owner.owner_uid != 0 &&
      !StartPrivilegedHelper(PidFolderDescriptor(), settings.no_pid_file ? std::string() : PidFileName())) {
    return -1;
  }
  return DropStartIdsForGood();
}

int RunComponent() {
  int exit_code = kExitOk;
  std::unique_ptr<CSmtpInterceptorComponent> component;
  try {
    component = std::make_unique<CSmtpInterceptorComponent>(kManagersAll);
    SetTopComponent(component.get());
    component->Initialize(true);
    ReportStartup(kExitOk);
    component->ControlLoop();
  } catch (const EProgramExit& e) {
    TraceMessage(kLogMessage, "Error %d: %s\n", e.code, e.message.c_str());
    exit_code = e.code;
    // Before the start is reported, so that a launcher waiting on the
    // terminal prints it too.
    ReportStartupFailure(exit_code, e.message);
    ReportStartup(exit_code);
  } catch (...) {
    TraceMessage(kLogMessage, "Error: %s\n", "Unknown");
    exit_code = kExitCritical;
    ReportStartup(exit_code);
  }
  if (component) {
    const int stop_code = component->Shutdown();
    if (exit_code == kExitOk) exit_code = stop_code;
    SetTopComponent(nullptr);
    component.reset();
  }
  return exit_code;
}
}  // namespace

int main(int argc, char** argv) {
  sigset_t signals = MakeSignalSet();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  StartupSettings& settings = Startup();
  if (!ParseCommandLine(argc, argv, settings) || settings.help) {
    PrintUsage(stdout, argv[0]);
    return kExitUsage;
  }
  if (settings.version) {
    PrintBanner(stdout);
    return kExitOk;
  }
  Owner().change_off = settings.no_change_owner;
  if (!settings.no_change_owner && ChangeOwner(settings.owner) != 0) {
    std::fprintf(stderr, "Cannot change process owner to \"%s\", terminated.\n", settings.owner.c_str());
    return kExitChangeOwner;
  }
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  if (!settings.no_pid_file) {
    std::string why;
    switch (TakeStartLock(why)) {
      case StartLockState::kHeld:
        std::fprintf(stderr, "Pid file \"%s\" allready exist, make sure that process is not runned, terminated.\n",
                     settings.pid_file.c_str());
        return kExitPidFileExists;
      case StartLockState::kUnusable:
        if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
        std::fprintf(stderr, "Cannot create pid file \"%s\", terminated.\n", settings.pid_file.c_str());
        return kExitPidFileWrite;
      case StartLockState::kTaken:
        break;
    }
    std::string stale;
    switch (ClearStalePidFile(stale)) {
      case PidFileState::kUnusable:
        std::fprintf(stderr, "Pid file \"%s\" allready exist, make sure that process is not runned, terminated.\n",
                     settings.pid_file.c_str());
        return kExitPidFileExists;
      case PidFileState::kRemoved:
        // Left by a daemon that was killed or one that never took the start
        // lock: said on the terminal and, once the log is open, in the log.
        std::fprintf(stderr, "Pid file \"%s\" was stale (%s): removed.\n", settings.pid_file.c_str(), stale.c_str());
        LogMessage(kLogWarning, kLogChannelSystem, "Pid file \"%s\" was stale (%s): removed.",
                   settings.pid_file.c_str(), stale.c_str());
        break;
      case PidFileState::kNone:
        break;
    }
    if (WritePidFile() != 0) {
      std::fprintf(stderr, "Cannot create pid file \"%s\", terminated.\n", settings.pid_file.c_str());
      return kExitPidFileWrite;
    }
    RemovePidFile();
  }

  if (!settings.no_daemon) {
    if (Daemonize() != 0) {
      std::fputs("Cannot daemonize process, terminated.\n", stderr);
      return kExitDaemonize;
    }
    if (CloseDescriptors({StartLockDescriptor(), PidFolderDescriptor()}) != 0) {
      std::fputs("Cannot close standard IOs, terminated.\n", stderr);
      Fail(kExitCloseDescriptors);
    }
  }
  if (settings.no_pid_file) {
    DaemonPid() = getpid();
  } else if (WritePidFile() != 0) {
    ReportText(FormatString("Cannot create pid file \"%s\", terminated.\n", settings.pid_file.c_str()));
    Fail(kExitPidFileWrite);
  }
  if (LeaveStartIds(settings) != 0) {
    ReportText(FormatString("Cannot change process owner to \"%s\" for good, terminated.\n", settings.owner.c_str()));
    RemovePidFileAtExit();
    Fail(kExitChangeOwner);
  }
  umask(027);

  if (!settings.no_daemon) {
    if (RedirectStandardStreams() != 0) {
      const int error = errno;
      WriteToTracePath(FormatString("Cannot redirect standard IOs, errno=%d, terminated.\n", error).c_str(), true);
      RemovePidFileAtExit();
      Fail(kExitRedirectStreams);
    }
  }
  NotifyMonitor(kMonitorProcessStart);

  try {
    StartAvEngine(settings.owner);
  } catch (const AvEngineStartError& e) {
    std::fprintf(stderr, "LibZUMEngine Init error: err_no=%d %s\n", e.code, e.message.c_str());
    // Before the configuration is read: there is no log yet, only the trace.
    TraceMessage(kLogMessage, "Cannot start the anti-virus engine: %s.\n", e.reason.c_str());
    ReportStartupFailure(kExitEngineStart, "Cannot start the anti-virus engine: " + e.reason);
    RemovePidFileAtExit();
    Fail(kExitEngineStart);
  }
  if (settings.trace_level >= 1 && settings.trace_level <= 5) {
    const char* file = settings.TracesToFile() ? settings.trace_file.c_str() : nullptr;
    if (!InitTrace(settings.trace_level, file)) {
      std::fputs("Cannot initialize TRACE.\n", stderr);
      RemovePidFileAtExit();
      StopAvEngine();
      Fail(kExitTraceInit);
    }
  }
  TraceMessage(kLogMessage, "AV Engine was initialized.\n");

  const int exit_code = RunComponent();

  StopAvEngine();
  TraceMessage(kLogMessage, "AV Engine was deinitialized.\n");
  RemovePidFileAtExit();
  return exit_code;
}
