#pragma once
// The command line of vestra and the process-wide settings it fills. Filled
// once by ParseCommandLine on the main thread, read-only afterwards.
#include <cstdio>
#include <string>

inline constexpr char kDefaultConfigFile[] = "/etc/zum/5.0/vestra/vestra.conf";
inline constexpr char kDefaultPidFile[] = "/var/run/vestra.pid";
inline constexpr char kDefaultOwner[] = "zumuser";
inline constexpr char kDefaultTraceFile[] = "/var/log/zum/5.0/vestra/vestra_trace.log";
inline constexpr char kProductPlatform[] = "Linux GLIBC 2.2";
inline constexpr char kProductVersion[] = "5.0.50/RELEASE";
inline constexpr char kBannerNotice[] = "Anti-virus SMTP gateway. Relays mail, scanning every part it carries.";

struct StartupSettings {
  std::string config_file = kDefaultConfigFile;
  std::string pid_file = kDefaultPidFile;
  std::string owner = kDefaultOwner;
  std::string trace_file = kDefaultTraceFile;
  int trace_level = 0;
  bool help = false;
  bool version = false;
  bool no_daemon = false;
  bool no_pid_file = false;
  bool no_change_owner = false;
  bool trace_file_given = false;  // only "--trace-file=" sets it

  // True when the trace level is 1..5 and "--trace-file=" named a file.
  bool TracesToFile() const { return trace_level >= 1 && trace_level <= 5 && trace_file_given && !trace_file.empty(); }
};

// The settings of this process.
StartupSettings& Startup();

// False at the first usage error (help is then set). Relative paths are made
// absolute against the current folder.
bool ParseCommandLine(int argc, char** argv, StartupSettings& settings);

// The banner: product line, notice line, empty line.
void PrintBanner(FILE* out);
// The banner, an empty line and the usage text.
void PrintUsage(FILE* out, const char* program);
