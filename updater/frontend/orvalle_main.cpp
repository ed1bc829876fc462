// The updater program's options, product loop and exit codes.
#include "updater/frontend/orvalle_main.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <vector>

#include "updater/frontend/console_callbacks.h"
#include "updater/frontend/folder_rules.h"
#include "updater/frontend/post_update.h"
#include "updater/frontend/report_log.h"
#include "updater/frontend/run_lock.h"
#include "updater/frontend/updater_config.h"
#include "updater/model/local_file.h"
#include "updater/model/no_follow.h"
#include "updater/model/site_info.h"
#include "updater/transfer/source_url.h"
#include "updater/transaction/transaction_journal.h"
#include "updater/transfer/updater_result.h"

namespace {

constexpr const char* kProgramName = "Talvanger Orvalle";
constexpr const char* kProgramVersion = "5.0.50/RELEASE";
constexpr int kProgramBuild = 41;

void PrintUsage(const char* program) {
  std::printf(
      "Usage: %s [-v|h|r|i|s] [-a list] [-p ID] [-c conf] [-b backup] [-t tmp] [-l log]\n"
      "   -v       Show program version and exit\n"
      "   -h       Show this message and exit\n"
      "   -r       Rollback last update\n"
      "   -s       Show update sites info\n"
      "   -i       Show list of installed products\n"
      "   -a list  Read the installed products from file <list>\n"
      "   -p ID    product ID for update\n"
      "   -c cfile Use file <cfile> as a configuration file.\n"
      "   -b bpath Set backup path to <bpath>\n"
      "   -t tpath Set path for temp files to <tpath>\n"
      "   -u rdir  Retranslation product update to <rdir>\n"
      "   -x rdir  Retranslation all updates to <rdir>\n"
      "   -l lfile Write log in file <lfile>.\n",
      program);
}

// The handler only records the request; the run notices it at its next
// question or between products, and the program then ends with 255.
void OnTerminateSignal(int) { TerminateRequested = 1; }

void InstallSignals() {
  struct sigaction terminate = {};
  terminate.sa_handler = OnTerminateSignal;
  terminate.sa_flags = SA_RESTART;
  sigemptyset(&terminate.sa_mask);
  ::sigaction(SIGTERM, &terminate, nullptr);
  ::sigaction(SIGINT, &terminate, nullptr);
  for (int ignored : {SIGHUP, SIGALRM, SIGPIPE, SIGUSR2}) ::signal(ignored, SIG_IGN);
}

// Tests the -u or -x folder; 0 when usable, else the exit code.
int SetRetranslationDir(const char* text) {
  STRING path(*text != '\0' ? AbsolutePath(text) : std::string());
  if (path.empty() || !ExpandPathTemplate(path, std::map<STRING, STRING>())) {
    std::fprintf(stderr, "Invalid retranslation dir.\n");
    return kExitFailed;
  }
  FrontEnd().RetranslationDir = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "Path %s is not an existing directory.\n", path.c_str());
    return kExitFailed;
  }
  return 0;
}

int ListSites(UpdateEngine& engine, Log& log) {
  const std::string path = Configuration().BasesPath + "updcfg.xml";
  std::unique_ptr<SignatureVerifier> verifier = engine.CreateSignatureVerifier();
  std::vector<SiteInfo> sites;
  if (!ReadSitesFile(sites, path, &log, verifier.get(), true)) {
    log_message(kLevelError, "Can't open file '%s' with site info", path.c_str());
    return kExitFailed;
  }
  std::printf("Update sites info (URL and regions)\n");
  for (const SiteInfo& site : sites) std::printf("%s\t\t%s\n", UrlForDisplay(site.url).c_str(), site.region.c_str());
  std::fflush(stdout);
  return 0;
}

// The folders the updater writes into, checked against the bases folder and
// one another; 0 when the layout is sound, else the exit code. A mirror
// folder at fault refuses the mirror alone (RunState::MirrorRefused).
int CheckFolders(const UpdaterConfig& config) {
  RunState& state = FrontEnd();
  const std::vector<NamedFolder> folders = {
      {"backup", config.BackUpPath},
      {"temporary", state.TempDirOption.empty() ? config.OwnTempDir : LexicalAbsolutePath(state.TempDirOption)},
      {"upload", config.UploadPatchPath},
      {"retranslation", state.RetranslateRequested ? state.RetranslationDir : std::string()},
  };
  const size_t mirror = folders.size() - 1;
  // The files of these folders are reached one folder at a time without
  // following a link: a path through one could not be used.
  const FolderFault fault = CheckFolderLayout(config.BasesPath, folders, {"backup", "retranslation"});
  if (!fault.text.empty() && fault.index != mirror) {
    log_message(kLevelError, "%s", fault.text.c_str());
    return kExitConfigFailed;
  }
  // The backup folder is orvalle's own: a rollback moves what it holds into
  // the bases folder, as root.
  if (std::string why = UntrustedOwnFolder("backup", config.BackUpPath); !why.empty()) {
    log_message(kLevelError,
                "%s: orvalle's own folders must belong to the user it runs as and be writable by no one else",
                why.c_str());
    return kExitFailed;
  }
  // So is the mirror: its lock and its files are made there as root, and a
  // user who may change it (its owner, above all) could stop every mirror
  // run, or every update from the mirror, with one file. Such a mirror is
  // left as it is; the bases are updated all the same.
  state.MirrorRefused = false;
  if (state.RetranslateRequested) {
    const std::string why =
        !fault.text.empty() ? fault.text : UntrustedOwnFolder("retranslation", state.RetranslationDir);
    if (!why.empty()) {
      log_message(kLevelError,
                  "%s: the mirror is not built, and the bases are updated from the sites (a mirror folder must "
                  "belong to the user orvalle runs as and be writable by no one else)",
                  why.c_str());
      state.MirrorRefused = true;
    }
  }
  return 0;
}

// The report log is appended to as root: its folder and file must be
// orvalle's alone. 0, or the exit code once the refusal is shown (on the
// standard output only: the report is not written to).
int CheckReportLog(const std::string& target) {
  if (target.empty() || target == kSyslogTarget) return 0;
  const std::string why = UntrustedReportLog(target);
  if (why.empty()) return 0;
  Report().SetTarget(kReportIdent, "");
  log_message(kLevelError,
              "%s: orvalle's own folders must belong to the user it runs as and be writable by no one else",
              why.c_str());
  return kExitFailed;
}

// A mirror asked for and not built fails the run, also when the bases
// changed: their change is announced all the same (the post-update command
// ran), and a run whose command could not run keeps saying that.
int MirrorNotBuiltCode(int code) { return code == kExitNothingDone || code == kExitChanged ? kExitFailed : code; }

int RunEngine(RunMode mode, const OrvalleSetup& setup) {
  Unix_Log log(Unix_Log::kToReport, &Report());
  try {
    const InstalledProduct& product = FrontEnd().CurrentProduct;
    const STRING productId = std::to_string(product.ID) + ":" + product.VERSION;
    std::unique_ptr<UpdateEngine> engine = setup.engine(productId, &log);
    // A site that holds the run (and its lock) costs it at most this long,
    // counted from the program's start over all the products it updates.
    SetRunDeadline(Configuration().RunDeadline);
    int result = kUpdaterOk;
    switch (mode) {
      case kRunUpdate:
        result = engine->RunUpdate(false);
        break;
      case kRunRollback:
        result = engine->RunRollback();
        break;
      case kRunSites:
        return ListSites(*engine, log);
      default:
        break;
    }
    int code = MapUpdaterResult(result);
    // A run that was asked to end has finished or undone its component and
    // saved its lists; the program now ends without further commands (a
    // change it made is announced by the next run: post_update_mark.h).
    if (TerminateRequested != 0) return kExitTerminated;
    // Announced only now: until then the post-update mark keeps the change
    // owed, and a run ended before this point leaves it to the next run.
    if (code == kExitChanged) {
      const UpdaterConfig& config = Configuration();
      code = AnnounceChange(config.PostUpdateCmd, config.OwnTempDir, config.BackUpPath);
    }
    // A mirror refused at the start or not built fails the run, unless the
    // run finished a killed run's change: that counts as an update.
    const bool mirrorMissing = FrontEnd().MirrorRefused || engine->MirrorNotBuilt();
    return mode == kRunUpdate && mirrorMissing && !engine->FinishedKilledRun() ? MirrorNotBuiltCode(code) : code;
  } catch (...) {
    return kExitFailed;
  }
}

}  // namespace

void PrintBanner() {
  RunState& state = FrontEnd();
  if (state.BannerShown) return;
  state.BannerShown = true;
  std::printf("%s %s build #%d\n", kProgramName, kProgramVersion, kProgramBuild);
  std::fflush(stdout);
}

int MapUpdaterResult(int result) {
  if (result == kUpdaterOk) return kExitChanged;
  if (result == 1 || result == kUpdaterNoProductId || result == kUpdaterNothingToUpdate ||
      result == kUpdaterCurrentIsNewer) {
    return kExitNothingDone;
  }
  if (result >= kUpdaterNoReserveDescription && result <= kUpdaterReservedFilesBad) return kExitReserveFailed;
  if ((result >= 3 && result <= 9) || result == kUpdaterNotAllowed || result == 12 ||
      result == kUpdaterFacilityFailed || (result >= kUpdaterBadSignature && result <= kUpdaterCancelled) ||
      (result >= kUpdaterRollbackCrashed && result <= kUpdaterNotImplemented)) {
    return kExitFailed;
  }
  return kExitNothingDone;
}

int RunProductUpdate(RunMode mode, const OrvalleSetup& setup) {
  RunState& state = FrontEnd();
  UpdaterConfig& config = Configuration();
  const std::string& file = state.CurrentProduct.DEFAULTCONFIG;
  if (!LoadUpdaterConfig(config, file, state.TempDirOption)) {
    if (config.TempFolderRefused) {
      log_message(kLevelError, "Can't set temp dir to %s: %s", state.TempDirOption.c_str(), config.ErrorText.c_str());
    } else {
      log_message(kLevelError, "Could not load configuration file %s: %s", file.c_str(), config.ErrorText.c_str());
    }
    return kExitConfigFailed;
  }
  config.OsName = "linux";
  if (!state.BackupDirOption.empty()) {
    struct stat st;
    if (::stat(state.BackupDirOption.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      log_message(kLevelError, "Can't set backup dir to %s: directory does not exists", state.BackupDirOption.c_str());
      return kExitConfigFailed;
    }
    const std::string absolute = AbsolutePath(state.BackupDirOption);
    if (absolute.empty()) {
      log_message(kLevelError, "Can't set backup dir to %s: its path cannot be resolved",
                  state.BackupDirOption.c_str());
      return kExitConfigFailed;
    }
    config.BackUpPath = WithTrailingSlash(absolute);
  }
  if (int fault = CheckReportLog(state.LogFileOption.empty() ? config.ReportFileName : state.LogFileOption); fault != 0)
    return fault;
  if (state.LogFileOption.empty()) {
    Report().SetTarget(kReportIdent, config.ReportFileName);
    if (!config.Append && config.ReportFileName != kSyslogTarget) UnlinkNoFollow(config.ReportFileName);
  }
  Report().SetLevel(static_cast<unsigned>(config.ReportLevel));
  Report().SetFormats(config.DateFormat, config.TimeFormat);
  state.SilentMode = config.KeepSilent;
  if (!state.SilentMode) PrintBanner();
  log_message(kLevelInfo, "Configuration file: %s", file.c_str());
  if (config.ProxyPasswordExposed) {
    log_message(kLevelWarning, "Configuration file %s holds a proxy password and may be read by anyone", file.c_str());
  }
  if (int fault = CheckFolders(config); fault != 0) return fault;
  // A source the network module cannot fetch from would only be retried
  // for a quarter of an hour.
  if (config.UseUpdateServerUrl && !IsSupportedSource(config.UpdateServerUrl)) {
    log_message(kLevelError, "Update server address %s is not supported: use http://, ftp://, smb:// or a folder",
                UrlForDisplay(config.UpdateServerUrl).c_str());
    return kExitConfigFailed;
  }
  if (mode == kRunUpdate || mode == kRunRollback) {
    // Keyed on the bases folder: two runs of one user over one bases folder
    // meet the same lock whatever reserve folders they name.
    const std::string locks = RunLockFolder(config.BasesPath);
    auto lock = [&locks](const std::string& folder) {
      if (folder.empty()) return true;
      const RunLock taken = TakeRunLock(folder, locks);
      if (taken.held) return true;
      if (!taken.error.empty()) {
        log_message(kLevelError, "Can't take the run lock of %s: %s", folder.c_str(), taken.error.c_str());
      } else if (taken.holder != 0) {
        log_message(kLevelError, "Another updater is running: %s is locked by process %d", folder.c_str(),
                    static_cast<int>(taken.holder));
      } else {
        log_message(kLevelError, "Another updater is running: %s is locked", folder.c_str());
      }
      return false;
    };
    // The folder of a transaction the bases folder links to (a killed
    // mirror run's) is put right by this run first: it is locked too, read
    // only once the bases folder's lock is held.
    if (!lock(config.BasesPath) || !lock(LinkedTransactionFolder(config.BasesPath)) ||
        !lock(MirrorRun(mode) ? state.RetranslationDir : std::string()))
      return kExitFailed;
  }
  return RunEngine(mode, setup);
}

int SelectProducts(RunMode mode, const std::string* productId, const std::string* configFile,
                   const InstallInfo& products, const OrvalleSetup& setup) {
  RunState& state = FrontEnd();
  const size_t count = products.Products.size();
  bool ran = false;
  int result = 0;
  for (const InstalledProduct& product : products.Products) {
    // Past the run's deadline no further product starts.
    if (TerminateRequested != 0 || RunDeadlinePassed()) break;
    state.CurrentProduct = product;
    if (mode == kRunList) {
      PrintBanner();
      std::printf("%d\t%s\n", product.ID, product.NAME.c_str());
      std::fflush(stdout);
      continue;
    }
    if (productId != nullptr) {
      if (*productId != std::to_string(product.ID)) continue;
      ran = true;
      if (configFile != nullptr) state.CurrentProduct.DEFAULTCONFIG = *configFile;
      result = RunProductUpdate(mode, setup);
      continue;
    }
    if (count == 1 && configFile != nullptr) state.CurrentProduct.DEFAULTCONFIG = *configFile;
    if (count > 1 && configFile != nullptr) std::printf("More then one product installed. Option -c ignored.\n");
    if (count > 1 && mode == kRunSites) std::printf("More then one product installed. Option -p required.\n");
    std::fflush(stdout);
    ran = true;
    result = RunProductUpdate(mode, setup);
    if (state.RetranslateRequested) return result;
  }
  if (ran) return result;
  if (productId != nullptr) {
    log_message(kLevelFatal, "Can't update product with ID=%s. Product not installed", productId->c_str());
    return kExitFailed;
  }
  return result;
}

int OrvalleMain(int argc, char** argv, const OrvalleSetup& setup) {
  // The run locks go when the program ends, whichever way it returns.
  struct LocksReleased {
    ~LocksReleased() { ReleaseRunLocks(); }
  } locksReleased;
  RunState& state = FrontEnd();
  RunMode mode = kRunUpdate;
  std::string productId;
  std::string configFile;
  bool haveProductId = false;
  bool haveConfigFile = false;
  int option;
  std::string productList = setup.productListPath;
  while ((option = ::getopt(argc, argv, "hvisra:c:p:b:t:u:x:l:")) != -1) {
    switch (option) {
      case 'h':
        PrintUsage(argv[0]);
        return 0;
      case 'v':
        std::printf("%s %s build #%d, compiled %s, %s\n", kProgramName, kProgramVersion, kProgramBuild, __DATE__,
                    __TIME__);
        return 0;
      case 'i':
        mode = kRunList;
        break;
      case 'a':
        productList = optarg;
        break;
      case 'r':
        mode = kRunRollback;
        break;
      case 's':
        mode = kRunSites;
        break;
      case 'p':
        productId = optarg;
        haveProductId = true;
        break;
      case 'c':
        configFile = optarg;
        haveConfigFile = true;
        break;
      case 'b':
        state.BackupDirOption = optarg;
        break;
      case 't':
        state.TempDirOption = optarg;
        break;
      case 'l':
        state.LogFileOption = optarg;
        Report().SetTarget(kReportIdent, optarg);
        break;
      case 'x':
        state.RetranslateAll = true;
        [[fallthrough]];
      case 'u':
        state.RetranslateRequested = true;
        if (int code = SetRetranslationDir(optarg); code != 0) return code;
        break;
      default:
        break;
    }
  }
  InstallSignals();
  StartRunClock();
  InstallInfo products;
  if (!LoadInstallInfo(products, productList)) {
    std::fprintf(stderr, "Can't load install info. No product installed\n");
    // Why: the list beside the program refused, and what reading this one met.
    if (productList == setup.productListPath && !setup.productListRefused.empty())
      std::fprintf(stderr, "%s\n", setup.productListRefused.c_str());
    std::fprintf(stderr, "%s: %s\n", productList.c_str(),
                 products.ErrorText.empty() ? "it names no product" : products.ErrorText.c_str());
    return kExitFailed;
  }
  int result = SelectProducts(mode, haveProductId ? &productId : nullptr, haveConfigFile ? &configFile : nullptr,
                              products, setup);
  if (TerminateRequested != 0) {
    log_message(kLevelInfo, "Terminating updater");
    return kExitTerminated;
  }
  return result;
}
