#pragma once
// CSmtpInterceptorComponent: the single top object of the daemon. It loads
// the configuration, starts the log manager, applies the configuration,
// loads the bases, starts the managers, and then runs the control loop on the
// main thread: control files from the control folder, signals between
// passes, reloads on SIGHUP and ".c_db_reload", and the shut-down in a fixed
// order. Every operation runs on the main thread.
#include <memory>
#include <string>

#include "gateway/core/daemon/data_component.h"
#include "gateway/core/event.h"

class CZUMEManager;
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
  void LoadConfig();
  void StartLogManager();
  void ApplyConfig(bool first);
  void SwitchManagers(int mask, int op);
  void Reload();
  void ReloadAvBases();
  void DumpStats();
  // One pass over the control folder and one signal wait; returns when a
  // stop was requested.
  void ControlLoop();
  void RequestStop(int code);
  int Shutdown();

  // Acts on one control file name (already removed).
  void ActOnControlFile(const std::string& name);

  // The configuration file the component loads.
  void SetConfigFile(std::string path) { config_file_ = std::move(path); }

 private:
  template <class M>
  void StartManager(std::unique_ptr<M>& slot, const char* name, int stat_id, int op);
  template <class M>
  void StopManager(std::unique_ptr<M>& slot, const char* name, int stat_id);
  template <class M>
  bool ReconfigureManager(std::unique_ptr<M>& slot, const char* name);
  void StartAntivirus();
  // The control folder may be obeyed: owned by root or the daemon's user and
  // writable by nobody else.
  bool ControlFolderTrusted();
  bool ControlFileTrusted(const std::string& name);

  std::unique_ptr<CZUMEManager> engine_;
  CEvent stop_event_{false};
  std::unique_ptr<CListenManager> listen_;
  std::unique_ptr<CLogManager> log_;
  std::unique_ptr<CAvManager> antivirus_;
  std::unique_ptr<CSplitManager> split_;
  std::unique_ptr<CSendManager> send_;
  std::unique_ptr<CEmptyManager> empty_;
  std::string bases_folder_;
  std::string database_file_;
  std::string config_file_;
  std::string control_path_;
  int manager_mask_;
  int exit_code_ = 0;
  bool folder_refused_ = false;  // logged once until the folder is fixed
};
