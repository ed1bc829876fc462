// vestra's command line and the start-up settings it fills.
#include "gateway/daemon/startup_settings.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

// The settings are built at the first call, and each later call returns the same object, so what
// the parser stores through this reference is what the rest of the daemon reads.
StartupSettings& Startup() {
  static StartupSettings settings;
  return settings;
}

namespace {
// getcwd fails when the folder's path and its end byte need more than this, and Absolute() then
// keeps the path as given.
constexpr size_t kCwdBuffer = 4095;

// Paths must be fixed while the command line is read, because the daemon changes to "/" when it
// closes its descriptors. The parts are joined and not tidied: run/v.pid given in /etc becomes
// /etc/run/v.pid, and any ".." stays in.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char folder[kCwdBuffer];
  // An unreadable current folder leaves the path as given: opening it then
  // fails with a clear error rather than naming a wrong file.
  if (!getcwd(folder, sizeof folder)) return path;
  return std::string(folder) + "/" + path;
}

// The value of a long option "--name=value" with a non-empty rest, or null.
const char* LongValue(std::string_view argument, std::string_view prefix) {
  // An argument equal to the prefix, such as "--pid-file=", has no value and gives null; no other
  // form matches it, so it ends as a usage error.
  if (argument.size() <= prefix.size() || argument.substr(0, prefix.size()) != prefix) return nullptr;
  // Usable as a C string because the view covers a whole argv entry, whose end byte follows it. A
  // view cut short would not do.
  return argument.data() + prefix.size();
}

// Fills the caller's settings one argument at a time. Most repeats and conflicts are found by
// comparing a setting with its default, not by remembering which options were seen, so naming the
// default value counts as not having given the option.
class Parser {
 public:
  Parser(int argc, char** argv, StartupSettings& settings) : argc_(argc), argv_(argv), s_(settings) {}

  bool Run() {
    // The index is a member because Next() moves it past an option's value, which the loop must
    // not read as an option.
    for (index_ = 1; index_ < argc_; ++index_) {
      if (!One(argv_[index_])) {
        s_.help = true;
        return false;
      }
    }
    // The version option must stand alone. Checking after the loop refuses it in either order, "-V
    // -d" as well as "-d -V".
    if (s_.version && argc_ != 2) {
      s_.help = true;
      return false;
    }
    return true;
  }

 private:
  bool OwnerDefault() const { return s_.owner == kDefaultOwner; }
  bool PidDefault() const { return s_.pid_file == kDefaultPidFile; }

  // The argument after an option, or null when the option is the last one.
  const char* Next() { return index_ + 1 < argc_ ? argv_[++index_] : nullptr; }

  bool SetConfig(const char* value) {
    if (!value || s_.config_file != kDefaultConfigFile) return false;
    s_.config_file = Absolute(value);
    return true;
  }
  bool SetPid(const char* value) {
    // Refuses a pid file after -n; Combined() refuses -n after a pid file, so the two exclude each
    // other in both orders.
    if (!value || !PidDefault() || s_.no_pid_file) return false;
    s_.pid_file = Absolute(value);
    return true;
  }
  bool SetOwner(const char* value) {
    if (!value || s_.no_change_owner || !OwnerDefault()) return false;
    s_.owner = value;
    return true;
  }
  bool SetTrace(const char* value, bool given) {
    if (!value || s_.trace_file != kDefaultTraceFile) return false;
    s_.trace_file = Absolute(value);
    // Only the long option marks the file as given. With -t the path is stored, but TracesToFile()
    // stays false.
    if (given) s_.trace_file_given = true;
    return true;
  }
  // Text that is not a number is read as 0, the same as no level, so it raises no error and a
  // later level is still accepted. The range is not checked here: 7 is stored, and TracesToFile()
  // turns it down.
  bool SetLevel(const char* value) {
    if (!value || s_.trace_level != 0) return false;
    s_.trace_level = std::atoi(value);
    return true;
  }
  // The short forms, alone and combined. Only "-o" alone and the
  // three-letter forms refuse a no-change-owner given before.
  bool Combined(bool d, bool n, bool o, bool o_once = false) {
    // All the refusals come before the first change, so a refused form leaves the flags as they
    // were. For example, "-o -do" passes because "-do" leaves o_once false, while "-o -o" fails.
    if (o && (!OwnerDefault() || (o_once && s_.no_change_owner))) return false;
    if (d && s_.no_daemon) return false;
    if (n && (s_.no_pid_file || !PidDefault())) return false;
    s_.no_change_owner |= o;
    s_.no_daemon |= d;
    s_.no_pid_file |= n;
    return true;
  }

  bool One(const char* text) {
    const std::string_view a(text);
    if (a == "-V" || a == "--version") return s_.version = true;
    if (a == "-d" || a == "--no-daemon") return Combined(true, false, false);
    if (a == "-n" || a == "--no-pid-file") return Combined(false, true, false);
    if (a == "-o" || a == "--no-change-owner") return Combined(false, false, true, true);
    // Next() takes whatever follows, even if it looks like an option: "-c -d" names a file called
    // -d.
    if (a == "-c") return SetConfig(Next());
    if (a == "-p") return SetPid(Next());
    if (a == "-u") return SetOwner(Next());
    if (a == "-t") return SetTrace(Next(), false);
    if (a == "-l") return SetLevel(Next());
    if (const char* v = LongValue(a, "--conf-file=")) return SetConfig(v);
    if (const char* v = LongValue(a, "--pid-file=")) return SetPid(v);
    if (const char* v = LongValue(a, "--user=")) return SetOwner(v);
    if (const char* v = LongValue(a, "--trace-file=")) return SetTrace(v, true);
    if (const char* v = LongValue(a, "--trace-level=")) return SetLevel(v);
    if (a == "-dno" || a == "-ndo" || a == "-don" || a == "-nod" || a == "-odn" || a == "-ond")
      return Combined(true, true, true, true);
    if (a == "-do" || a == "-od") return Combined(true, false, true);
    if (a == "-no" || a == "-on") return Combined(false, true, true);
    if (a == "-dn" || a == "-nd") return Combined(true, true, false);
    // The help options end here too: "-?" and "--help" are not matched above, and Run() sets help
    // for anything refused. Long names without "=" and letter groups not listed above are refused
    // the same way.
    return false;
  }

  int argc_;
  char** argv_;
  // The caller's object, written as the arguments are read: after an error it still holds the
  // values accepted before it.
  StartupSettings& s_;
  int index_ = 1;
};
}  // namespace

bool ParseCommandLine(int argc, char** argv, StartupSettings& settings) { return Parser(argc, argv, settings).Run(); }

void PrintBanner(FILE* out) {
  std::fprintf(out, "Talvanger Vestra for %s version %s, \n%s\n\n", kProductPlatform, kProductVersion, kBannerNotice);
}

void PrintUsage(FILE* out, const char* program) {
  PrintBanner(out);
  std::fprintf(out, "\nUsage: %s [options]\n\n", program);
  // The default paths and the owner are spelled out in this text, so a change to
  // kDefaultConfigFile, kDefaultPidFile or kDefaultOwner must be repeated here.
  std::fputs(
      "  -?, --help                     Display this help and exit.\n"
      "  -c, --conf-file=conf_file_name Use conf_file_name instead of\n"
      "                                 default /etc/zum/5.0/vestra/vestra.conf.\n"
      "  -d, --no-daemon                Do not daemonize process.\n"
      "  -p, --pid-file=pid_file_name   Use pid_file_name instead of\n"
      "                                 default /var/run/vestra.pid.\n"
      "  -n, --no-pid-file              Do not use pid file.\n"
      "  -u, --user=owner_user_name     Use owner_user_name as the process owner\n"
      "                                 instead of default zumuser.\n"
      "  -o, --no-change-owner          Do not change process owner.\n"
      "  -V, --version                  Output version information and exit.\n",
      out);
}
