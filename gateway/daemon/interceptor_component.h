#pragma once
// CSmtpInterceptorComponent: the single top object of the daemon. It loads
// the configuration, starts the log manager, applies the configuration,
// loads the bases, starts the managers, and then runs the control loop on the
// main thread: control files from the control folder, signals between
// passes, reloads on SIGHUP and ".c_db_reload", and the shut-down in a fixed
// order. Every operation runs on the main thread.
#include <ctime>
#include <memory>
#include <set>
#include <string>

#include "gateway/daemon/data_component.h"
#include "gateway/daemon/queue_lock.h"
#include "gateway/core/event.h"

class CZUMEManager;
class ControlArrivals;
class CAvManager;
class CEmptyManager;
class CListenManager;
class CLogManager;
class CSendManager;
class CSplitManager;

// Bits of the manager mask and of SwitchManagers.
enum ManagerBits : int {
  kManagerListen = 1,
  kManagerSplitSend = 2,
  kManagerAntivirus = 4,
  kManagersAll = 7,
};
// The op of SwitchManagers and StartManager.
enum ManagerOp : int {
  kOpStart = 1,
  kOpStop = 2,
};

// Ids of the statistics counters that count running managers.
inline constexpr int kStatSendRunning = 52;
inline constexpr int kStatListenRunning = 53;
inline constexpr int kStatAntivirusRunning = 54;

class CSmtpInterceptorComponent : public CDataComponent {
 public:
  explicit CSmtpInterceptorComponent(int manager_mask);
  ~CSmtpInterceptorComponent() override;

  // Throws EProgramExit.
  void Initialize(bool first);
  // Start-up: reads the configuration file and puts the result in place,
  // also one with errors (the log manager then takes its log settings from
  // it); errors throw after they were logged.
  void LoadConfig();
  void StartLogManager();
  // Opens the queue of the configuration in force and takes its values; on
  // the first start also recovers the queue. Throws EProgramExit when the
  // queue folder cannot be opened, listed or written.
  void ApplyConfig(bool first);
  void SwitchManagers(int mask, int op);
  // SIGHUP. A configuration that cannot be read or applied, and bases that
  // cannot be loaded, are logged and leave the daemon running on what it had
  // (see Reload in component_reload.cpp).
  void Reload();
  void ReloadAvBases();
  void DumpStats();
  // One pass over the control folder and one signal wait; returns when a
  // stop was requested.
  void ControlLoop();
  void RequestStop(int code);
  int Shutdown();

  // Acts on one control file name (already removed) and logs what it did.
  void ActOnControlFile(const std::string& name);

 private:
  template <class M>
  void StartManager(std::unique_ptr<M>& slot, const char* name, int stat_id, int op);
  template <class M>
  void StopManager(std::unique_ptr<M>& slot, const char* name, int stat_id);
  // 0 when the manager took the new settings, else its error code (a
  // manager whose thread ended is deleted).
  template <class M>
  int ReconfigureManager(std::unique_ptr<M>& slot, const char* name);
  // ReconfigureManager, and a stop with the manager's code when it fails.
  template <class M>
  bool ReconfigureOrStop(std::unique_ptr<M>& slot, const char* name);
  void StartAntivirus();

  // A new configuration object read from the file, never put in place;
  // throws as LoadConfig does, after logging its errors.
  std::unique_ptr<CSMTPInterceptorConfig> ReadConfig();
  void ThrowOnLoadFailure(int result, const CSMTPInterceptorConfig& config);
  // Logs a warning when a template of the configuration in force fails the
  // check a reload makes.
  void WarnOfTemplates();
  // Points the queue at the folder; throws EProgramExit (logged) when it
  // cannot be used or another daemon holds its lock (41), the queue then
  // stays where it was.
  void OpenQueue(const std::string& path);
  // Takes the folder's queue lock before anything in it is touched; throws
  // as OpenQueue does.
  void LockQueue(const std::string& path);
  // Throws as OpenQueue does when the folder cannot be used, but leaves the
  // queue where it is.
  void CheckQueue(const std::string& path);
  // Copies what the component keeps of the configuration in force.
  void TakeConfigValues();

  // Reload steps (component_reload.cpp).
  // Reads, checks and puts in place the new configuration; false (logged)
  // when it cannot be, the configuration in force then stays. `previous`
  // receives the configuration it replaced. The queue's folder is only
  // checked: the queue moves once the front end took the configuration.
  bool TryNewConfig(std::unique_ptr<CSMTPInterceptorConfig>& previous);
  // The log and Listen managers take the configuration in force; 0 or the
  // first error code.
  int ReconfigureFront();
  // Points the queue at the configured folder; 0 or the error code (logged).
  int MoveQueue();
  // Puts the previous configuration back after the new one failed in a
  // manager (`listening`: the Listen manager ran before); a stop when even
  // that fails.
  void RestoreConfig(std::unique_ptr<CSMTPInterceptorConfig> previous, bool listening, int error);
  // Loads the bases of the configured folder (the Antivirus manager is
  // stopped); true when they loaded. Otherwise the bases loaded before are
  // loaded again; when even that fails, no bases are loaded and scanning
  // waits for a later reload.
  bool LoadBases(const char* failure_text);
  // The control folder may be obeyed: owned by root or the daemon's user and
  // writable by nobody else.
  bool ControlFolderTrusted();
  // A regular file of root or the daemon's user; `dropped` receives its
  // modification time. A refused name goes into `refused`, and is logged
  // unless the last pass refused it already.
  bool ControlFileTrusted(const std::string& name, timespec& dropped, std::set<std::string>& refused);
  // One pass over the control folder: its files act in the order they
  // arrived, and are taken away.
  void TakeControlFiles(ControlArrivals& arrivals);

  std::unique_ptr<CZUMEManager> engine_;
  QueueLocks queue_locks_;
  CEvent stop_event_{false};
  std::unique_ptr<CListenManager> listen_;
  std::unique_ptr<CLogManager> log_;
  std::unique_ptr<CAvManager> antivirus_;
  std::unique_ptr<CSplitManager> split_;
  std::unique_ptr<CSendManager> send_;
  std::unique_ptr<CEmptyManager> empty_;
  std::string bases_folder_;
  std::string database_file_;
  // The folder and database of the bases loaded last, and whether the
  // engine holds them now.
  std::string loaded_bases_folder_;
  std::string loaded_database_file_;
  bool bases_loaded_ = false;
  // Scanning is on, but waits for bases that load (no Antivirus manager
  // runs, and no Empty manager passes mail unscanned in its place).
  bool antivirus_waits_ = false;
  std::string config_file_;
  std::string control_path_;
  int manager_mask_;
  int exit_code_ = 0;
  bool folder_refused_ = false;  // logged once until the folder is fixed
  // Entries of the control folder the last pass refused (logged then).
  std::set<std::string> refused_entries_;
};
