// Updater: the update engine of one product run. The front end derives from
// it and supplies every facility through the factory operations; the engine
// owns what those return and deletes it in its destructor. One object serves
// exactly one run.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "updater/model/difference_info.h"
#include "updater/model/log.h"
#include "updater/model/product_configuration.h"
#include "updater/model/root_description_info.h"
#include "updater/model/signature_verifier.h"
#include "updater/model/string.h"
#include "updater/model/update_info.h"
#include "updater/transfer/callback_interface.h"
#include "updater/transaction/journal_interface.h"
#include "updater/transfer/message.h"
#include "updater/transfer/message_code.h"
#include "updater/transfer/message_queue.h"
#include "updater/transfer/product_configuration_data.h"
#include "updater/transaction/transaction_journal.h"
#include "updater/transaction/update_transaction.h"
#include "updater/transfer/net_api.h"
#include "updater/transfer/updater_lists.h"
#include "updater/transfer/updater_settings.h"

// The identity record sent to the network module: engine name, engine
// version, product id, product version, installation text, and their join.
struct UpdaterIdentity {
  STRING Fields[6];
};

class Updater {
 public:
  // What the source loop learns about the files it prepares.
  class TuneProductInfo {
   public:
    virtual ~TuneProductInfo() = default;
    bool RebootNeeded = false;
    std::vector<UpdateInfo::FileInfo> StopList;
    std::vector<UpdateInfo::FileInfo> RestartList;
    std::vector<UpdateInfo::FileInfo> UploadList;
    STRING UpdateDate;
  };

  Updater(const STRING& productId, Log* log);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;
  virtual ~Updater();

  virtual CallbackInterface* CreateCallbacks() { return nullptr; }
  virtual JournalInterface* CreateJournal() { return nullptr; }
  virtual int GetProductConfiguration();
  virtual int GetUpdaterConfiguration();
  virtual int GetUpdaterLists();
  virtual SignatureVerifier* CreateSignatureVerifier() { return nullptr; }
  virtual bool ApplyPatch(const UpdateInfo::FileInfo& patch);

  const STRING& GetIdentity() const { return Identity.Fields[5]; }
  // Front-end supplied installation text (identity field 5); opaque here.
  void SetInstallationText(const STRING& text) { installationText_ = text; }
  // True when the run holds the run lock of the folder (the front end's,
  // taken before the engine runs): then no other run of this host works
  // there, and any lock file ".closed" found in it is stale.
  virtual bool HoldsRunLock(const STRING& /*dir*/) const { return false; }
  // The last update run asked for a mirror and did not build it (its
  // folder's fault, or a site's), whatever became of the bases.
  bool MirrorNotBuilt() const { return mirrorNotBuilt_; }
  // The last run finished a killed run's change, or found one it had not
  // announced: its result is that change's, whatever became of its own work.
  bool FinishedKilledRun() const { return finishedInterrupted_; }

  // Both runs return kUpdaterOk, whatever became of their own work, when
  // they finished a transaction a killed run had committed: its files are
  // new to whoever loads them.
  int RunUpdate(bool patchMode);
  // Puts back what the last update replaced, from the reserve folder.
  int RunRollback();
  // Builds or refreshes the mirror in RetranslationPath from the sources the
  // update run set up; 0 and 10 let the update go on from the mirror.
  int RunRetranslation(std::vector<STRING>* sourceUrls, size_t* currentUrl);
  void SendMessage(Message* message);

  // Source loop and its steps.
  int DownloadFiles(const STRING& tempDir, std::vector<STRING>* sourceUrls, size_t* currentUrl,
                    UpdaterTransaction* transaction, TuneProductInfo* tune,
                    std::vector<DifferenceInfo>* excludedDifferences);
  int InitNetwork(std::vector<STRING>* sourceUrls, size_t* currentUrl);
  // expectedSize 0: no description gives the size (a primary description,
  // a part, the lock file); the file is then refused above
  // kMaxUnsizedFileBytes.
  int DownloadFile(const STRING& name, const STRING& serverPath, int expectedSize, const STRING& localDir,
                   const STRING& url, bool infoOnly);
  int DownloadListedFiles(const std::vector<UpdateInfo::FileInfo>& list, const std::vector<UpdateInfo::FileInfo>& kept,
                          const std::vector<DifferenceInfo>& excluded, const STRING& mirrorRoot, const STRING& tempDir,
                          const STRING& reserveDir, UpdaterTransaction* transaction, const STRING& url,
                          STRING& failedName, unsigned& failures);
  bool AttachSecondaryDescriptions(UpdateInfo* info, const STRING& tempDir, const STRING& url, STRING& lastFailedName,
                                   int* result);
  void CollectLocalDescriptionParts(UpdateInfo* info, const STRING& sourceDir);
  int BuildDownloadLists(std::vector<UpdateInfo::FileInfo>& download, std::vector<UpdateInfo::FileInfo>& remove,
                         std::vector<UpdateInfo::FileInfo>& upload, UpdateInfo& current, UpdateInfo& next);
  bool IsEntryApplicable(const UpdateInfo::FileInfo& entry);
  // The first target (folder and name; in a mirror run, server folder and
  // name) that two applicable entries of info give different contents;
  // empty when there is none.
  STRING TargetListedTwice(const UpdateInfo& info);
  // Why a primary description (its own entries, before any part is
  // attached) is not this product's: an entry names another application ID
  // (not in a mirror run), no entry applies to this product, or none is of
  // the bases' component (not in a mirror run). Empty when it is this
  // product's bases' description.
  STRING NotThisProducts(const UpdateInfo& info);
  bool IsEntryListed(const UpdateInfo::FileInfo& entry);
  // Opens the set the transaction would leave in basesFolder with the
  // engine's loader, in a child, before anything is switched: kUpdaterOk
  // when it loads (or when neither the installed nor the new set holds a
  // set list), kUpdaterSetDoesNotLoad when it does not or when the daemon's
  // user could not read one of its files, kUpdaterLocalFileFailed when it
  // cannot be put together in workDir to be checked; all reported. The set
  // is put together from the files its list names alone, each within the
  // size the new description signs for it, with the owner, group and mode
  // the transaction gives it; an operation counts as the bases' when its
  // folder is the bases folder itself, however its path is written.
  int CheckNewSetLoads(const STRING& basesFolder, const STRING& workDir, UpdaterTransaction& transaction);
  // The user the daemon reads the bases as (OwnerUser), when this run can
  // read as another user; otherwise none, and a name not known here is
  // reported.
  struct BasesUser {
    STRING name;
    uid_t uid = 0;
    gid_t gid = 0;
  };
  std::optional<BasesUser> BasesReader(const STRING& basesFolder);
  // The result of the postponed transaction: kTransactionCrashed when one
  // crashed (files half installed), otherwise kTransactionDone.
  int ManagePostponedLists(const STRING& tempDir, const STRING& mirrorRoot, const STRING& currentUrl,
                           UpdaterListsData& runLists, std::vector<UpdateInfo::FileInfo>& runDescriptions,
                           TuneProductInfo& tune, std::vector<DifferenceInfo>& excludedDiffs,
                           const UpdateInfo& applied);

  // Run helpers.
  int CheckDownloadedFile(const UpdateInfo::FileInfo& entry, const STRING& downloadDir, bool transform, int diffIndex);
  bool LockDir(const STRING& dir);
  bool UnlockDir(const STRING& dir);
  bool CancellableSleep(int seconds);
  bool StopComponent(const std::vector<UpdateInfo::FileInfo>& list);
  bool RestartComponent(const std::vector<UpdateInfo::FileInfo>& list);
  RootDescriptionInfo* GetRootDescriptionInfo();

  // Patches.
  int ApplyPatches(bool apply);
  bool IsPatchApplicable(const UpdateInfo::FileInfo& entry);

  // Tests run waits without waiting: seconds of a steady clock and the pause
  // between two polls of a wait.
  void SetClock(std::function<time_t()> now, std::function<void()> pause);

  STRING ProductId;
  STRING ProductVersion;
  STRING EngineName;
  UpdaterIdentity Identity;
  UpdaterSettings* Settings = nullptr;
  UpdaterLists* UpdateLists = nullptr;
  UpdaterLists* RetranslationLists = nullptr;
  ProductConfiguration* ProductConfig = nullptr;
  Log* ReportLog = nullptr;
  MessageQueue* Queue = nullptr;  // messages sent while no callbacks object existed
  JournalInterface* Journal = nullptr;
  SignatureVerifier* Verifier = nullptr;
  CallbackInterface* Callbacks = nullptr;
  RootDescriptionInfo* RootDescription = nullptr;

 protected:
  // The journal, the verifier and the callbacks every run starts with; 0, or
  // the run's result when the product id or one of them is missing.
  int CreateFacilities(const char* unit);
  void Note(const char* unit, const char* format, const char* text = nullptr) const;
  void NoteInt(const char* unit, const char* format, int value) const;
  void Send(int type, int code, const STRING& text = STRING());
  // A progress message already in percent: it bypasses the byte-count
  // filter of the callbacks.
  void SendPercent(int percent);
  void PublishError(int body);
  void PublishErrorNamed(int body, const char* key, const STRING& name);
  // Once per event and run: the first publication of a "Done" event stands.
  void PublishDone(bool ok);
  void PublishDone(const char* event, bool ok);
  // Finishes or undoes the transaction a killed run left in folder (for the
  // runs of the product's bases folder); 0, or 18 with the failure reported
  // and doneEvent published. A finished one, or the post-update mark a
  // killed run left (post_update_mark.h), is remembered for the run's result
  // (CountFinishedInterrupted).
  int RecoverInterrupted(const STRING& folder, const char* doneEvent);
  int CountFinishedInterrupted(int result, const char* unit);
  bool finishedInterrupted_ = false;
  // Ends the run's journalled transaction. keep: the run changed files it
  // keeps; then the lists are saved (their file journalled too) and the
  // transaction committed and finished. Otherwise, or when the lists cannot
  // be saved or the commit fails, every recorded step is undone (unless the
  // journal says otherwise, TransactionJournal::Abort). *result becomes 18
  // when a step fails; true when the run's changes count.
  bool EndTransaction(TransactionJournal& journal, bool keep, UpdaterLists* lists, UpdateInfo& info, int* result,
                      const char* unit);
  // The transaction journal of the run in progress; the postponed lists
  // journal their own transaction there too.
  TransactionJournal* runJournal_ = nullptr;
  time_t Now() const { return now_(); }
  void Pause() const { pause_(); }
  bool Mirror();
  // Excludes the differences of the failed transforms for the next pass;
  // true when one was excluded that was not before.
  bool ExcludeFailedDifferences(const char* unit, const std::vector<AtomicFileOperation>& failed,
                                std::vector<DifferenceInfo>& excluded);

 private:
  // The stages of an update run, in order; each returns kUpdaterOk or the
  // run's result with its failure already reported.
  struct UpdateRun;
  int UpdateSteps(bool patchMode);
  int RollbackSteps();
  int UpdateConfigurationFailed(int body, int result);
  int LoadUpdateSettings(UpdateRun& run);
  bool AskToStartUpdate();  // false: the user cancelled, reported
  void DiscardAppliedPatches(UpdaterListsData& lists);
  int MakeUpdateFolders(UpdateRun& run);
  // The source loop and the transaction, passed again after failed
  // differences and once more over the sites after a source failure.
  int DownloadAndApply(UpdateRun& run, UpdaterTransaction& transaction);
  void TakeRootDescription(UpdateRun& run);
  // Patches after the transaction and the restart question.
  void FinishUpdate(const UpdateRun& run, int result);

  // The stages of a rollback run, in order, as those of an update run.
  struct RollbackRun;
  // Fails the run: the message (when code is not 0), the error and the done event.
  int FailRollback(int result, int type, int code, int body);
  int LoadRollbackSettings(RollbackRun& run);
  int ReadReserveDescriptions(RollbackRun& run);
  int CheckReserveIsOlder(RollbackRun& run);
  int ListReserve(RollbackRun& run);
  int AddRestores(RollbackRun& run, FileTransaction& transaction);
  int RunRestores(RollbackRun& run, FileTransaction& transaction, TransactionJournal& journal);

  void JoinIdentity();
  STRING installationText_;
  // The mirror lock this run made, and the folder it is in, until the
  // unlock (a lock left in place at the end of the run stays, naming a
  // process that is gone).
  UniqueFd lockFd_;
  UniqueFd lockFolder_;
  STRING lockPath_;
  // Set by DownloadFile when the site answered so that another attempt would
  // meet the same answer; the source loop then tries no other attempt at it.
  bool siteRefused_ = false;
  // The network module's result of DownloadFile's last failed transfer
  // (kNetOk after one that succeeded): what the source loop compares the
  // failures of two attempts by.
  int lastNetFailure_ = 0;
  // The source of the mirror this run built and holds (its run lock), which
  // the run then updates the bases from: its lock file is this run's own
  // doing, not a site's lock.
  STRING heldMirrorSource_;
  bool mirrorNotBuilt_ = false;
  std::set<std::string> donePublished_;
  std::function<time_t()> now_;
  std::function<void()> pause_;
};

// The path without one leading "/"; an empty path stays empty.
STRING StripLeadingSlash(const STRING& path);
STRING PrefixWithSlash(const STRING& path);
// True when the file's signature text equals the expected one.
bool CompareFileSignature(const STRING& path, const STRING& expected, Log* log, SignatureVerifier* verifier);
bool CompareVersions(const STRING& a, const STRING& b, bool exact);
// True when the entries two descriptions hold themselves (not those of their
// parts) name the same files with the same contents.
bool SamePrimaryEntries(const UpdateInfo& a, const UpdateInfo& b);
bool OsMatches(const STRING& name, const STRING& version, const std::vector<OsVersions>& list);
// Lists the files below dir, each relative to dir; false when the folder
// cannot be listed or holds no file.
bool ListReservedFiles(std::vector<STRING>& out, const STRING& dir, Log* log);
bool CheckReservedFile(Updater& updater, const STRING& relativePath, const UpdateInfo::FileInfo& entry);
// On this platform the operating system keeps no proxy settings to read.
bool ReadSystemProxySettings(bool* useProxy, STRING* host, int* port);
