#pragma once
// The exit codes of vestra. The launching process exits with the same code
// the daemon reported through the start-up pipe.
enum ExitCode : int {
  kExitOk = 0,         // normal stop, or version shown
  kExitUsage = 1,      // usage error or help
  kExitCritical = 30,  // a manager thread could not start, or an unexpected exception
  kExitPidFileExists = 41,
  kExitPidFileWrite = 42,
  kExitDaemonize = 43,  // detaching failed, or the daemon ended before reporting
  kExitChangeOwner = 44,
  kExitCloseDescriptors = 46,
  kExitRedirectStreams = 47,
  kExitEngineStart = 48,
  kExitTraceInit = 49,
  kExitBases = 50,   // bases not loaded (start or reload)
  kExitListen = 55,  // the Listen manager has no listening socket
  kExitConfigOpen = 65,
  kExitConfigErrors = 66,
  kExitLogStart = 67,
};
