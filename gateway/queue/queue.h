#pragma once
// The daemon's on-disk mail queue: data files in "msgd", envelope files in
// "env" named by the state character and the envelope id. The folder is the
// queue; memory keeps only the ids in use (so that a new envelope never takes
// one without looking up a dozen names), those whose last rename failed, and
// the changes of held envelopes that failed, which it makes again.
//
// Every envelope file is written under a work name ("~" + state + id, or a
// spare's "~s" name) that no state scan lists, flushed, and renamed into
// place. A change between two
// stored states renames the work file to a pending name ("+" + state + id)
// first: that rename is the moment the change counts. Then the old state's
// file goes and the pending file takes its final name. Recover finishes or
// drops what a crash interrupted, so exactly one envelope file per id
// remains: the one written last. A claim by a stage's worker, and a worker
// handing an envelope back unchanged, only rename the file: the state a
// file counts in is the one in its name.
//
// The queue lock is held by the managers around their scans. A rename or
// removal of an envelope file holds only the lock of its id's names, and no
// lock is held across a flush, so that changes of different envelopes reach
// the disk together. One envelope is only ever changed by the one thread
// that holds it, and a waiting state is left only through its manager, so a
// scan that meets a change in flight at worst lists a file that is gone
// when it is read (skipped) or that its claim then fails to rename.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/shortage.h"
#include "common/unique_fd.h"
#include "gateway/queue/dir.h"
#include "gateway/queue/envelope.h"
#include "gateway/queue/queue_data_writer.h"
#include "gateway/queue/queue_id.h"
#include "gateway/queue/queue_wakeups.h"
#include "gateway/queue/removals_after_flush.h"
#include "gateway/queue/shared_flush.h"
#include "gateway/queue/spare_files.h"
#include "gateway/queue/split_journal.h"

// Name prefixes of envelope files that are not (yet) in a state.
inline constexpr char kWorkPrefix = '~';
inline constexpr char kPendingPrefix = '+';
// A held envelope: stored whole, but in no state until the envelope that
// owns it commits it ("^" + the owner's id + its own id).
inline constexpr char kHeldPrefix = '^';
inline std::string HeldFileName(const std::string& owner_id, const std::string& id) {
  return kHeldPrefix + owner_id + id;
}
// What commits a held envelope after a crash, besides its owner being gone:
// the mark of the owner's analysis (its notifications), or, for a report
// made with a step of its message, that step: the owner's delay-notice mark
// (a delay notice), or the owner left with no recipient (an expiry report).
// An owner that bears no such mark drops it, and makes it again.
enum class HeldMark : char { kNotifications = 0, kDelayNotice = 'd', kOwnerEnd = 'e' };
// The owner a held envelope is stored for (StoreHeld, CommitHeld,
// DropHeld): the owner's id, followed by the mark's letter for a report.
inline std::string HeldOwner(const std::string& owner_id, HeldMark mark) {
  return mark == HeldMark::kNotifications ? owner_id : owner_id + static_cast<char>(mark);
}
// An envelope file that fails to be read (for a reason other than a passing
// shortage) is set aside once it did so in this many passes of its stage and
// for this long since the first of them.
inline constexpr int kUnreadablePasses = 5;
inline constexpr int64_t kUnreadableMs = 30'000;
// What the start's recovery could not read is tried again this often.
inline constexpr int64_t kRecoveryRetryMs = 10'000;
// Errors that say nothing about a file: the system is short of something
// for a moment, or the call was interrupted. An I/O error is not one here:
// an envelope that stays unreadable is set aside as kUnreadablePasses says.
inline bool IsPassingShortage(int error) { return IsShortageError(error) || IsInterruptedCall(error); }
// The folder beside "env" and "msgd" that holds envelope files no scan could
// read.
inline constexpr char kCorruptFolder[] = "corrupt";

class CQueue {
 public:
  CQueue() = default;
  // Removes the data files still waiting for a flush (after one) and the
  // spare files.
  ~CQueue();
  CQueue(const CQueue&) = delete;
  CQueue& operator=(const CQueue&) = delete;

  // Points the folders at path/env and path/msgd, creating them when
  // missing. False, with the reason ("<folder>: <system error>") when asked,
  // when either cannot be made, listed or written to; the queue then stays
  // where it was, so that a reload can refuse a folder it cannot use.
  bool Open(const std::string& queue_path, std::string* reason = nullptr);
  // Whether Open would take the folder, without pointing the queue at it.
  static bool Usable(const std::string& queue_path, std::string* reason = nullptr);

  // A new envelope with a fresh id in esNew, or null.
  std::unique_ptr<CEnvelope> CreateEnvelope();
  static bool MakeEnvelopeId(std::string& id);

  // A fresh data file name and its full path; the file is not created.
  bool NewDataFile(std::string& path, std::string& name);
  // Like NewDataFile, but creates the file with O_EXCL (another id is drawn
  // when the name is taken) and returns its descriptor open for writing, or
  // -1: an id collision must never truncate another message's data.
  int CreateDataFile(std::string& path, std::string& name);
  // CreateDataFile with the writer that owns the new file until it is
  // committed (queue_data_writer.h); not ok() when none could be made. The
  // producers of data files write through this.
  QueueDataWriter NewDataWriter();
  bool GetDataFilePath(const CEnvelope& envelope, std::string& path);
  // The envelope's data file opened for reading, without waiting. Not ok()
  // when it cannot be: `damage` then completes "its data file <path> ..."
  // when the message is damaged ("is missing", "is no regular file", "holds
  // N bytes, its envelope records M"), for SetAsideDamaged; it is empty when
  // the file cannot be opened now (errno says why: descriptors, a
  // permission, the disk), and the message waits.
  UniqueFd OpenDataFile(const CEnvelope& envelope, std::string& damage);
  bool RemoveDataFile(CEnvelope* envelope);
  bool GetEnvelopeFileName(const CEnvelope& envelope, std::string& name);
  bool GetEnvelopePath(const CEnvelope* envelope, std::string& path);

  // The named steps: the only ways into, through and out of the queue. Each
  // is one or two pairs of kStateChanges, and says
  // whether the change counted; what a failure leaves:
  //  - an envelope a worker holds (HandBack, Checked, SendOn, Requeue,
  //    Finish of a held one): the queue keeps a copy and makes the same
  //    change again at each manager's pass (Tidy) until it counts, so that
  //    no envelope stays held until a restart. The caller lets it go.
  //  - one in a waiting state (Finish, SkipCheck): it stays there, and the
  //    next scan of its state finds it again.
  //  - one never stored (Store, errno says why): the caller drops it.
  // A change whose last rename failed counted, but under a pending name no
  // scan lists: the queue finishes it at the passes, as a held one.
  //
  // The first store of a new envelope in a waiting state.
  [[nodiscard]] bool Store(CEnvelope& envelope, char state);
  // A producer gives up a new envelope: never stored, its data file goes;
  // stored by a store that failed after it counted, its files go unless a
  // stage claimed it meanwhile (false then: it stays queued).
  [[nodiscard]] bool Drop(CEnvelope& envelope);
  // A manager claims an envelope of a waiting state for a worker (the held
  // state of that stage). True when the caller's worker holds it now, also
  // when the claim counted but its last rename failed (the worker's next
  // change finishes it); false leaves it waiting.
  [[nodiscard]] bool Claim(CEnvelope& envelope, char held_state);
  // Claim for each envelope (all different ones), side by side; element i
  // is the result for envelopes[i].
  [[nodiscard]] std::vector<char> Claim(const std::vector<CEnvelope*>& envelopes, char held_state);
  // While checking is off: envelopes to check go on to the split.
  [[nodiscard]] std::vector<char> SkipCheck(const std::vector<CEnvelope*>& envelopes);
  // A worker gives a held envelope back to its stage's waiting state, with
  // what it changed in it (a later attempt time).
  [[nodiscard]] bool HandBack(CEnvelope& envelope);
  // The analysis is done: on to the split with the recipients left, or
  // finished when none is.
  [[nodiscard]] bool Checked(CEnvelope& envelope);
  // An envelope being split that needs no split goes on to delivery.
  [[nodiscard]] bool SendOn(CEnvelope& envelope);
  // A delivery attempt that did not end the envelope: back to "to send"
  // with its new attempt time and recipients.
  [[nodiscard]] bool Requeue(CEnvelope& envelope);
  // The envelope is done (delivered, failed for good, dropped, a split
  // source): its files go.
  [[nodiscard]] bool Finish(CEnvelope& envelope);

  // Envelopes that must enter the queue if and only if a later change of
  // another envelope, their owner, counts (the notifications of an
  // analysis, which its owner's mark says were queued). StoreHeld stores a
  // new envelope as the first store in `state` does, data and file flushed,
  // but under the held name that no scan lists; CommitHeld gives it its
  // state's name (a bare rename); DropHeld removes it with its data file.
  // After a crash, recovery commits the held envelopes of an owner that
  // bears the mark (or is gone) and drops those of an owner without it;
  // the owner given as HeldOwner says which mark (HeldMark).
  // Once the owner bears the mark, a held envelope whose rename fails is
  // renamed again at the managers' passes, as recovery would: CommitHeld is
  // true all the same, and false only when the held file is gone.
  [[nodiscard]] bool StoreHeld(CEnvelope& envelope, char state, const std::string& owner_id);
  [[nodiscard]] bool CommitHeld(CEnvelope& envelope, const std::string& owner_id);
  void DropHeld(CEnvelope& envelope, const std::string& owner_id);
  // Writes a stored envelope's changed text in its state: the new file is
  // flushed under a work name and renamed over the old one, so a crash
  // leaves the old text or the new one. False (the old file stays) when it
  // cannot be written; true once the new text has the envelope's name, even
  // if the folder flush after it fails (that is logged).
  bool RewriteEnvelope(CEnvelope& envelope);

  bool TryLock() { return lock_.try_lock(); }
  bool Unlock() {
    lock_.unlock();
    return true;
  }

  // Appends copies of up to `maximum` envelopes of one state that the
  // stage can take now (0: no limit): an envelope counts only once it is
  // taken, so a pass goes on past the files it cannot take until it has
  // enough or the folder ends. Envelopes whose id `skip` names are passed by
  // unread; for esToSend only those whose next attempt is due are taken, and
  // only those `take` accepts when it is given. A file that is no stored
  // envelope (damaged, cut, emptied) goes to the corrupt folder at once,
  // with its data file; one that cannot be read is logged the first time
  // and set aside once it stayed so for kUnreadablePasses passes and
  // kUnreadableMs, unless it only met a passing shortage (descriptors,
  // memory). A first store not flushed yet is passed by. The caller holds
  // the lock.
  bool Scan(char state, size_t maximum, std::vector<CEnvelope>& list,
            const std::function<bool(const std::string& id)>& skip = {},
            const std::function<bool(const CEnvelope& envelope)>& take = {});
  // Sets aside an envelope its worker holds whose data file is damaged
  // (gone, no regular file, cut short), with the data file when there is
  // one, and logs why (`why` completes "its data file <path> ..."). The
  // envelope is then esFinished; false (it stays as it was) when it cannot
  // be moved or its sender's report cannot be made yet.
  bool SetAsideDamaged(CEnvelope& envelope, const std::string& why);

  // A message set aside (by a scan, or by SetAsideDamaged) whose sender and
  // recipients can still be read owes its sender a report, which the send
  // stage makes and stores through this call; `why` says what happened
  // ("its data file is missing"). True when it is stored. The report is
  // made before the envelope leaves the queue: while it cannot be, the
  // envelope stays where it is and is set aside at a later pass, so no
  // report is lost to a shortage or a restart. Without a reporter nobody is
  // told.
  using SetAsideReporter = std::function<bool(const CEnvelope& envelope, const std::string& why)>;
  void SetSetAsideReporter(SetAsideReporter reporter);

  // After a scan of esToSend: the earliest next attempt among the envelopes that
  // were not due yet, 0 when there were none. The caller holds the lock.
  time_t NextNotDue() const { return next_not_due_; }

  // The wake-ups of the managers that serve the states; a change that puts
  // an envelope in a state notifies that state.
  QueueWakeups& Wakeups() { return wakeups_; }

  // The split (split_journal.h). The folder its journals are in, for a queue
  // at queue_path.
  static std::string SplitFolder(const std::string& queue_path);
  // Flushes the data folder that holds the parts' copies, then commits the
  // journal in the source's envelope folder (set in env_folder). kFailed
  // with errno, data_flushed saying which step failed.
  JournalCommit CommitSplit(const CEnvelope& source, SplitJournal& journal, std::string& env_folder,
                            bool& data_flushed);
  // SplitPartStored for the journal's folder.
  bool SplitPartStored(const std::string& env_folder, const CEnvelope& part);
  // Appends the part's text to the journal as StoreSplitPart stores it: in
  // kSplitPartState, the state a split's parts enter the queue in.
  static constexpr char kSplitPartState = esToSend;
  static void AddSplitPart(SplitJournal& journal, const CEnvelope& part);
  // Stores a part read from its journal text (in kSplitPartState) under its
  // own id, never over another file; false with errno.
  bool StoreSplitPart(const std::string& env_folder, const std::string& text, const CEnvelope& part);
  // Flushes the folder the parts were stored in.
  bool FlushSplitParts(const std::string& env_folder);
  // Finishes the source of a split whose parts are all stored: `held` as
  // its worker holds it, or null (read from the folder).
  void FinishSplitSource(const std::string& env_folder, const SplitJournal& journal, CEnvelope* held);

  // First start only, before the managers and the reception run: it also
  // removes data files that no envelope file names. A file it cannot read
  // now (an I/O error, an interrupted call, a shortage) is "not known yet":
  // what depends on it waits, and Tidy makes it again (RetryRecovery).
  void Recover();

  // Keeps up to `limit` removed files of each folder for new ones to take
  // (SpareFiles says why); 0, the default, removes them at once.
  void KeepSpareFiles(size_t limit);
  // Makes again the changes of held envelopes that failed (see the named
  // steps), removes the data files of finished envelopes that waited a
  // while for a flush of the envelope folder (all of them when the queue is
  // empty) and the spare files that no change took again; the managers call
  // it on each pass.
  void Tidy();
  // The changes the queue still has to make again.
  size_t UnfinishedChanges();

 private:
  // Moves the envelope to the new state with its files; each name change
  // holds the lock of the id's names. A pair that kStateChanges does not
  // list is refused (false, errno EINVAL, logged). A first store counts only
  // once its folder is flushed: when that flush fails the file goes again and
  // the store is false, the envelope unstored in its old state (errno says
  // why). The primitive of the named steps.
  bool ChangeEnvelopeState(CEnvelope& envelope, char new_state);
  // The one check of kStateChanges, for every path that changes a state or
  // gives a file a state's name: a held envelope entering its state, a split
  // part, a set-aside. A pair it does not list is refused: false, errno
  // EINVAL, logged.
  bool Admit(const std::string& id, char from, char to);
  // The first store; under the held name of `held_owner` when it is given.
  bool StoreFirst(CEnvelope& envelope, char old_state, const std::string& old_path, const std::string& held_owner = {});
  bool TakeFolderIds();
  // False when the id is taken already.
  bool TakeId(const std::string& id);
  void ReleaseId(const std::string& id);
  // A set of ids (under the ids' lock) that an id is put in or taken out of.
  void MarkId(std::unordered_set<std::string>& marked, const std::string& id, bool on);
  bool IdMarked(const std::unordered_set<std::string>& marked, const std::string& id);
  // Whether the last rename of a change of the id failed, leaving its file
  // under the pending name.
  bool HasPendingName(const std::string& id) { return IdMarked(pending_ids_, id); }
  void SetPendingName(const std::string& id, bool pending) { MarkId(pending_ids_, id, pending); }
  // A first store whose name is given but whose folder flush has not ended:
  // the scans pass its id by.
  void SetUnconfirmed(const std::string& id, bool unconfirmed) { MarkId(unconfirmed_ids_, id, unconfirmed); }
  bool IsUnconfirmed(const std::string& id) { return IdMarked(unconfirmed_ids_, id); }
  // After a first store's folder flush failed: removes the file the rename
  // gave its name, flushes that and frees the id.
  void UndoFirstStore(const std::string& id, const std::string& path);
  // The orphan pass over the data files (all of them at the start, `only`
  // those later): false when an envelope file or journal could not be read,
  // and then nothing moved. At the start the data files listed are kept in
  // `listed`; later (`only` given) a file gone between the listing and its
  // read stops the pass too, since a change in flight renamed it.
  bool RemoveOrphanDataFiles(const std::set<std::string>* only, std::set<std::string>* listed);
  // Commits or drops the held files (all at the start, `only` those later)
  // as their owners' files say; the names whose owner or own text could not
  // be read are left, in `left`, their owners kept from the scans, unless
  // `give_up`: then they are resolved as an owner that cannot be read.
  void ResolveHeldEnvelopes(const std::set<std::string>* only, std::set<std::string>& left, bool give_up);
  // Puts back into their waiting states the envelopes a crash left in a
  // held state (the names in `only`, when given); the names of those still
  // held (unread, kept from the scans) stay in `left`.
  void PutBackHeldStates(const std::set<std::string>* only, std::set<std::string>& left);
  // What the start's recovery left for a read that failed, made again at
  // the managers' passes, every kRecoveryRetryMs at most, until it is done.
  void RetryRecovery();
  struct RecoveryLeft {
    std::string env_folder;             // the folder recovered at the start
    bool orphans = false;               // the orphan pass is still to make
    std::set<std::string> data_files;   // the data files listed at the start
    std::set<std::string> held_states;  // envelope files still in a held state
    std::set<std::string> held_files;   // held ("^") files not resolved yet
    int attempts = 0;
    int64_t first_ms = 0;
    int64_t next_ms = 0;
  };
  std::mutex recovery_left_lock_;
  RecoveryLeft recovery_left_;
  // Owners of held files not resolved yet: the scans pass them by.
  std::unordered_set<std::string> held_back_ids_;
  bool IsHeldBack(const std::string& id) { return IdMarked(held_back_ids_, id); }
  // One listed file of a scan that could not be taken as an envelope: the
  // text it holds when it could be read (`error` 0), else errno.
  void PassUnreadable(const std::string& path, int error, const std::string& text,
                      std::unordered_set<std::string>& met);
  // Moves an envelope file and the data file it names (when it names one)
  // to the corrupt folder; `why` is the read error, empty for a damaged text.
  bool SetAside(const std::string& path, const std::string& data_file, const std::string& why);
  static std::string CorruptFolderBeside(const std::string& env_folder);
  // Moves an envelope file into the corrupt folder (made when missing) and
  // flushes both folders; the name it got in target. False with errno.
  bool MoveIntoCorrupt(const std::string& path, std::string& target);
  // Moves the data file an envelope file at `path` names beside it; the
  // note the log line ends with.
  std::string MoveDataAside(const std::string& path, const std::string& data_file);
  // Renames a file into a folder under its own name, or with ".1" to
  // ".99" added when that is taken; the name it got in target.
  static bool MoveInto(const std::string& from, const std::string& folder, std::string& target);
  bool RenameOnly(CEnvelope& envelope, char old_state, const std::string& old_path, bool& ok);
  bool Move(CEnvelope& envelope, char old_state, const std::string& old_path);
  bool RemoveFinished(CEnvelope& envelope, char old_state, const std::string& old_path);
  // ChangeEnvelopeState for each envelope (all different ones), run side by
  // side; element i of the result is the result for envelopes[i].
  std::vector<char> ChangeEnvelopeStates(const std::vector<CEnvelope*>& envelopes, char new_state);
  // A named step's change; a failure that leaves the envelope where no scan
  // finds it (held, or under a pending name) is kept to be made again.
  bool Step(CEnvelope& envelope, char new_state);
  // Step for an envelope in old_state only (false, errno EINVAL, else).
  bool StepFrom(CEnvelope& envelope, char old_state, char new_state);
  // Whether a change that failed left the envelope where no scan lists it.
  bool OutOfScans(const CEnvelope& envelope);
  void KeepUnfinished(const CEnvelope& envelope, char old_state, char new_state, int error);
  void KeepUncommittedHeld(const CEnvelope& envelope, const std::string& owner_id, int error);
  void RetryUnfinished();
  // The rename of CommitHeld, with errno.
  bool CommitHeldName(const CEnvelope& envelope, const std::string& owner_id);
  // Removes an envelope file or a data file no longer needed, keeping its
  // inode as a spare when there is room.
  bool Discard(SpareFiles& spares, const std::string& path, bool empty);
  // A new data file its writer gave up.
  friend class QueueDataWriter;
  void AbandonDataFile(const std::string& path);
  // Flushes a folder, sharing the flush with the threads that need one at
  // the same time.
  bool SyncFolder(const std::string& folder);
  // Flushes the data folder for a data file's name: a flush begun since the
  // file was made serves it (its ticket; without one, as SyncFolder).
  bool SyncDataFolderFor(const std::string& data_path);
  // The ticket of the data folder's flushes taken when a data file was
  // made, kept until the file is stored or removed.
  void NoteDataTicket(const std::string& data_path);
  std::optional<uint64_t> TakeDataTicket(const std::string& data_path);
  // Flushes the envelope folder (shared as SyncFolder); then the data files
  // whose envelope files went before the flush began may go
  // (RemoveReleasedDataFiles).
  bool SyncEnvFolder(const std::string& env_folder);
  void RemoveReleasedDataFiles();
  bool QueueEmpty();
  void TrimSpareFiles();
  // Removes the work file of a failed change; one that cannot be removed
  // now is kept, with the id whose store made it (`id`, empty for none),
  // until a later Tidy removes it: only then is that id free again, so no
  // later store of the id writes a work file of the same name meanwhile.
  // True when it is gone.
  bool RemoveWorkFile(const std::string& path, const std::string& id);
  void RemoveLeftWorkFiles();
  struct LeftWorkFile {
    std::string path;
    std::string id;
  };
  std::mutex left_work_files_lock_;
  std::vector<LeftWorkFile> left_work_files_;
  // A work name for a new envelope file: a spare of the folder, or `fresh`.
  std::string WorkPath(const std::string& env_folder, const std::string& fresh);
  void RemoveSpareDataFiles();
  bool FinishPending(char state, const std::string& id, const std::string& path);
  void FinishInterruptedChanges();

  // The folders' paths as they are now (Open may change them during a
  // reload).
  std::string EnvFolder();
  std::string MsgdFolder();
  // The lock of the names of one id (shared by a few ids).
  std::mutex& NameLock(const std::string& id);

  std::recursive_mutex lock_;
  std::shared_mutex folders_lock_;
  std::array<std::mutex, 64> name_locks_;
  std::mutex ids_lock_;
  std::unordered_set<std::string> ids_;
  std::unordered_set<std::string> pending_ids_;
  std::unordered_set<std::string> unconfirmed_ids_;
  QueueWakeups wakeups_;
  SpareFiles env_spares_;
  SpareFiles msgd_spares_;
  RemovalsAfterFlush removals_;
  SharedFlushes flushes_;
  std::mutex data_tickets_lock_;
  std::unordered_map<std::string, uint64_t> data_tickets_;
  std::mutex released_lock_;
  std::vector<std::string> released_;
  time_t next_not_due_ = 0;
  // Changes of held envelopes that failed, made again by Tidy: the
  // envelope as its worker left it, the state it goes to, and the attempts.
  struct Unfinished {
    CEnvelope envelope;
    char old_state;
    char new_state;
    std::string held_owner;  // a held envelope to commit: its owner's id
    int attempts;
  };
  std::mutex unfinished_lock_;
  std::vector<Unfinished> unfinished_;
  // Envelope files the scans could not read, by name: the passes that met
  // them so, and when the first did (monotonic; under the queue lock, as the
  // scans).
  struct UnreadableFile {
    int passes = 0;
    int64_t first_ms = 0;
    bool move_failure_said = false;
  };
  std::unordered_map<std::string, UnreadableFile> unreadable_;
  // Makes the report the envelope file `name` owes before it is set aside,
  // once (its name is kept until it moves): true when it is stored, or
  // nobody is to be told. Called without a name lock, since storing the
  // report takes one.
  bool ReportBeforeSetAside(const std::string& name, const CEnvelope& envelope, const std::string& why);
  std::mutex set_aside_lock_;
  SetAsideReporter set_aside_reporter_;
  std::unordered_set<std::string> set_aside_reported_;
  std::unordered_set<std::string> set_aside_waiting_;  // whose report failed, said once
  CDir msgd_;
  CDir env_;
};
