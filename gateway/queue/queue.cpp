// The queue's files and their steps: new ids and data files, envelope
// writes and renames, flushes, and removals, each step named for crash tests.
#include "gateway/queue/queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>

#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "gateway/queue/durable_file.h"
#include "common/file_open.h"
#include "common/path.h"

namespace {
constexpr int kDataFileAttempts = 16;
constexpr int kEnvelopeIdAttempts = 16;
// A data file waits this long at most for a flush the queue makes anyway.
constexpr int64_t kRemovalWaitMs = 200;
// Data files made and not yet stored or removed whose tickets are kept.
constexpr size_t kMaxDataTickets = 4096;

void TraceChange(const std::string& id, const std::string& from, const std::string& to) {
  TraceMessage(5, "%s:change name from: %s to %s\n", id.c_str(), from.c_str(), to.c_str());
}

// Keeps errno: the caller reports the error of the step that failed.
void TraceFailedChange(const std::string& id, const std::string& from, const std::string& to) {
  const int error = errno;
  TraceMessage(5, "%s: failed change name from: %s to %s\n", id.c_str(), from.c_str(), to.c_str());
  errno = error;
}

// The folder of a file's path: every name of one change is given in the
// folder its old name is in, even if a reload moves the queue meanwhile.

// Makes the folder when it is missing and proves that it can be listed and
// written to, by making and removing a file under a work name (one a crash
// leaves behind goes at the next recovery, or at the next check). A queue on
// a read-only file system, or one the daemon's user may not write, is
// refused here rather than at the DATA of every message.
bool UsableFolder(const std::string& path, std::string& reason) {
  const auto fail = [&](int error) {
    reason = path + ": " + ErrnoText(error);
    return false;
  };
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno);
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) return fail(errno);
    errno = 0;
    while (readdir(dir.get()) != nullptr) {
    }
    if (errno != 0) return fail(errno);
  }
  const std::string probe = path + "/" + kWorkPrefix + "probe." + std::to_string(getpid());
  constexpr int kProbe = O_WRONLY | O_CREAT | O_EXCL;
  UniqueFd fd = OpenFile(probe, kProbe, 0600);
  // Whatever stands under the name (a file, a link) is a leftover.
  if (!fd.ok() && (errno == EEXIST || RefusedKind(errno) != nullptr) && unlink(probe.c_str()) == 0)
    fd = OpenFile(probe, kProbe, 0600);
  if (!fd.ok()) return fail(errno);
  fd.reset();
  if (unlink(probe.c_str()) != 0) return fail(errno);
  return true;
}

}  // namespace

bool CQueue::Usable(const std::string& queue_path, std::string* reason) {
  std::string why;
  if (UsableFolder(queue_path + "/env", why) && UsableFolder(queue_path + "/msgd", why)) return true;
  if (reason) *reason = why;
  return false;
}

bool CQueue::Open(const std::string& queue_path, std::string* reason) {
  const std::string env = queue_path + "/env";
  const std::string msgd = queue_path + "/msgd";
  if (!Usable(queue_path, reason)) return false;
  std::lock_guard guard(lock_);
  {
    std::unique_lock folders(folders_lock_);
    env_.SetPath(env);
    msgd_.SetPath(msgd);
  }
  // A new envelope must never take the id of one already in the folder: a
  // folder that cannot be listed is no queue to store in.
  if (TakeFolderIds()) return true;
  if (reason) *reason = env + ": cannot be listed";
  return false;
}

// Every id with a file in the folder is taken, under whatever name; ids of
// an earlier folder stay taken too (a few ids too many cost nothing). The
// folder is listed before the ids' lock is taken: changes go on meanwhile.
bool CQueue::TakeFolderIds() {
  try {
    std::vector<std::string> ids;
    std::error_code error;
    for (std::filesystem::directory_iterator it(EnvFolder(), error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.size() >= kQueueIdLength) ids.push_back(name.substr(name.size() - kQueueIdLength));
    }
    if (error) return false;
    std::lock_guard guard(ids_lock_);
    ids_.insert(ids.begin(), ids.end());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool CQueue::TakeId(const std::string& id) {
  std::lock_guard guard(ids_lock_);
  return ids_.insert(id).second;
}

void CQueue::ReleaseId(const std::string& id) {
  std::lock_guard guard(ids_lock_);
  ids_.erase(id);
  pending_ids_.erase(id);
}

void CQueue::MarkId(std::unordered_set<std::string>& marked, const std::string& id, bool on) {
  std::lock_guard guard(ids_lock_);
  if (on)
    marked.insert(id);
  else
    marked.erase(id);
}

bool CQueue::IdMarked(const std::unordered_set<std::string>& marked, const std::string& id) {
  std::lock_guard guard(ids_lock_);
  return marked.count(id) != 0;
}

std::unique_ptr<CEnvelope> CQueue::CreateEnvelope() {
  try {
    std::string id;
    if (!MakeEnvelopeId(id)) return nullptr;
    auto envelope = std::make_unique<CEnvelope>();
    envelope->SetId(id, esNew);
    return envelope;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool CQueue::NewDataFile(std::string& path, std::string& name) {
  if (!MakeEnvelopeId(name)) return false;
  path = MsgdFolder() + "/" + name;
  return true;
}

int CQueue::CreateDataFile(std::string& path, std::string& name) {
  for (int attempt = 0; attempt < kDataFileAttempts; ++attempt) {
    if (!NewDataFile(path, name)) return -1;
    // A spare takes the name only when no file has it, as O_EXCL would.
    switch (msgd_spares_.TakeAs(path)) {
      case SpareFiles::Taken::kYes:
        if (UniqueFd fd = OpenFile(path, O_WRONLY | O_TRUNC); fd.ok()) {
          NoteDataTicket(path);
          return fd.release();
        }
        unlink(path.c_str());
        break;
      case SpareFiles::Taken::kNameTaken:
        continue;
      case SpareFiles::Taken::kNone:
      case SpareFiles::Taken::kFailed:
        break;
    }
    if (UniqueFd fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0666); fd.ok()) {
      NoteDataTicket(path);
      return fd.release();
    }
    // The name is taken, by whatever stands there: another one is drawn.
    if (errno != EEXIST && RefusedKind(errno) == nullptr) return -1;
  }
  return -1;
}

QueueDataWriter CQueue::NewDataWriter() {
  std::string path, name;
  const int fd = CreateDataFile(path, name);
  return QueueDataWriter(fd >= 0 ? this : nullptr, fd, std::move(path), std::move(name));
}

void CQueue::AbandonDataFile(const std::string& path) { Discard(msgd_spares_, path, true); }

bool CQueue::GetDataFilePath(const CEnvelope& envelope, std::string& path) {
  path = MsgdFolder() + "/" + envelope.GetDataFile();
  return true;
}

UniqueFd CQueue::OpenDataFile(const CEnvelope& envelope, std::string& damage) {
  damage.clear();
  std::string path;
  GetDataFilePath(envelope, path);
  UniqueFd data = OpenFile(path, O_RDONLY);
  if (!data.ok()) {
    const int error = errno;
    // What stands under the name tells, also when it may not be opened.
    struct stat st;
    if (error == ENOENT) {
      damage = "is missing";
    } else if (RefusedKind(error) != nullptr || (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
      damage = "is no regular file";
    }
    errno = error;
    return data;
  }
  // Every writer of a data file records its whole size (0: unknown). A file
  // cut or emptied after it was stored holds less; one that holds more is
  // taken as it is: envelopes stored by earlier versions recorded the size
  // without the lines reception adds.
  const int64_t size = data.size();
  if (envelope.GetSize() != 0 && size >= 0 && size < static_cast<int64_t>(envelope.GetSize())) {
    damage = "holds " + std::to_string(size) + " bytes, its envelope records " + std::to_string(envelope.GetSize());
    return UniqueFd();
  }
  return data;
}

bool CQueue::RemoveDataFile(CEnvelope* envelope) {
  if (!envelope) return false;
  std::string path;
  GetDataFilePath(*envelope, path);
  if (!Discard(msgd_spares_, path, true)) return false;
  envelope->SetDataFile("");
  return true;
}

bool CQueue::Discard(SpareFiles& spares, const std::string& path, bool empty) {
  if (&spares == &msgd_spares_) TakeDataTicket(path);
  return spares.Keep(path, empty) || unlink(path.c_str()) == 0;
}

std::string CQueue::WorkPath(const std::string& env_folder, const std::string& fresh) {
  return env_spares_.Take(env_folder).value_or(fresh);
}

void CQueue::KeepSpareFiles(size_t limit) {
  env_spares_.SetLimit(limit);
  msgd_spares_.SetLimit(limit);
}

void CQueue::TrimSpareFiles() {
  // An empty queue keeps nothing: its folders show no files at all.
  const bool empty = QueueEmpty();
  env_spares_.Trim(empty);
  msgd_spares_.Trim(empty);
}

bool CQueue::GetEnvelopeFileName(const CEnvelope& envelope, std::string& name) {
  name += envelope.GetState();
  name += envelope.GetId();
  return true;
}

bool CQueue::GetEnvelopePath(const CEnvelope* envelope, std::string& path) {
  if (!envelope) return false;
  std::string name;
  GetEnvelopeFileName(*envelope, name);
  path = EnvFolder() + "/" + name;
  return true;
}

std::string CQueue::EnvFolder() {
  std::shared_lock folders(folders_lock_);
  return env_.GetPath();
}

std::string CQueue::MsgdFolder() {
  std::shared_lock folders(folders_lock_);
  return msgd_.GetPath();
}

std::mutex& CQueue::NameLock(const std::string& id) {
  return name_locks_[std::hash<std::string>()(id) % name_locks_.size()];
}

// Each rename and removal of an envelope file holds the lock of its id's
// names, never across a flush: the flushes of one change still come in their
// order (each before the step it protects), but changes of different
// envelopes run side by side, so the file system commits them together
// instead of one after the other. The queue lock is left to the scans.
bool CQueue::ChangeEnvelopeState(CEnvelope& envelope, char new_state) {
  const char old_state = envelope.GetState();
  if (new_state == old_state) return true;
  if (old_state == esNone || old_state == esFinished) {
    TraceMessage(5, "%s\n", "ERROR: bad state of the envelope");
    errno = EINVAL;
    return false;
  }
  if (!Admit(envelope.GetId(), old_state, new_state)) return false;
  std::string old_path;
  GetEnvelopePath(&envelope, old_path);
  // A change whose last rename failed is finished first; while it cannot
  // be, no later change may count (recovery would prefer the pending name).
  if (envelope.IsStored() && HasPendingName(envelope.GetId()) &&
      !FinishPending(old_state, envelope.GetId(), old_path)) {
    TraceFailedChange(envelope.GetId(), old_path, std::string(1, new_state) + envelope.GetId());
    return false;
  }
  envelope.SetState(new_state);
  const bool first_store = !envelope.IsStored() && new_state != esFinished;
  bool ok;
  if (new_state == esFinished)
    ok = RemoveFinished(envelope, old_state, old_path);
  else if (first_store)
    ok = StoreFirst(envelope, old_state, old_path);
  else if (!RenameOnly(envelope, old_state, old_path, ok))
    ok = Move(envelope, old_state, old_path);
  // The envelope is now listed under its new state (or pending there, which
  // a pass finds out soon enough): its stage starts now, not at its poll.
  // A first store that failed is no work for anyone: its owner drops it, and
  // a stage woken meanwhile could claim it under the owner's feet.
  if (envelope.GetState() == new_state && new_state != esFinished && (ok || !first_store)) wakeups_.Notify(new_state);
  return ok;
}

bool CQueue::Admit(const std::string& id, char from, char to) {
  if (IsAllowedChange(from, to)) return true;
  LogMessage(kLogError, kLogChannelSystem, "Queue: %s cannot go from \"%s\" to \"%s\": the queue makes no such change.",
             id.c_str(), StateName(from), StateName(to));
  errno = EINVAL;
  return false;
}

bool CQueue::RewriteEnvelope(CEnvelope& envelope) {
  const char state = envelope.GetState();
  if (!envelope.IsStored() || state == esNone || state == esFinished) return false;
  std::string path;
  GetEnvelopePath(&envelope, path);
  if (HasPendingName(envelope.GetId()) && !FinishPending(state, envelope.GetId(), path)) return false;
  const std::string env_folder = FolderOf(path);
  const std::string work_path = WorkPath(env_folder, env_folder + "/" + kWorkPrefix + state + envelope.GetId());
  const std::string text = envelope.FileText();
  bool written = WriteFileDurably(work_path, text);
  if (written) {
    std::lock_guard guard(NameLock(envelope.GetId()));
    written = rename(work_path.c_str(), path.c_str()) == 0;
  }
  if (!written) {
    const int error = errno;
    RemoveWorkFile(work_path, std::string());
    TraceFailedChange(envelope.GetId(), path, path);
    errno = error;
    return false;
  }
  envelope.NoteStoredText(text);
  QueueStep("rewritten");
  // The new text is under the envelope's name from the rename on: whoever
  // reads the file finds it, so the caller must hold it too. Only a crash
  // before the folder reaches the disk could bring the old text back.
  if (!SyncEnvFolder(env_folder)) {
    LogMessage(kLogError, kLogChannelSystem, "Queue: %s rewritten, but its folder cannot be flushed.", path.c_str());
  }
  QueueStep("rewritten-synced");
  TraceChange(envelope.GetId(), path, path);
  return true;
}

// A change whose last rename failed left the envelope under its pending
// name; finish it first, as Recover would.
bool CQueue::FinishPending(char state, const std::string& id, const std::string& path) {
  const std::string env_folder = FolderOf(path);
  bool finished;
  {
    std::lock_guard guard(NameLock(id));
    const std::string pending_path = env_folder + "/" + kPendingPrefix + (state + id);
    finished = rename(pending_path.c_str(), path.c_str()) == 0 || (errno == ENOENT && access(path.c_str(), F_OK) == 0);
  }
  if (!finished) return false;
  SetPendingName(id, false);
  SyncEnvFolder(env_folder);
  return true;
}

// The first store of an envelope: its data must be on disk before the
// envelope file that points at it, and the rename is the moment it counts.
// The envelope file is written before the data is flushed, and both are
// flushed before the rename, so that their writes reach the disk together.
// An id some other envelope already has (in any state) is never reused: the
// envelope gets a new one; its data file keeps its own name. The ids in use
// are kept in memory (taken from the folder when it is opened), so that a
// store does not look up a dozen names in a folder that every change of
// every envelope keeps busy.
bool CQueue::StoreFirst(CEnvelope& envelope, char old_state, const std::string& old_path,
                        const std::string& held_owner) {
  std::string new_path, data_path;
  GetDataFilePath(envelope, data_path);
  bool data_synced = envelope.GetDataFile().empty();
  const auto sync_data = [&] {
    if (!data_synced && SyncPathIfPresent(data_path) && SyncDataFolderFor(data_path)) {
      data_synced = true;
      QueueStep("data-synced");
    }
    return data_synced;
  };
  bool stored = false;
  // The failing step's errno is what the caller finds in errno (a full or
  // read-only disk is logged with the reason).
  int error = 0;
  // One folder for every name of the change, even if a reload moves the
  // queue meanwhile.
  const std::string env_folder = EnvFolder();
  std::string text;
  for (int attempt = 0; attempt < kEnvelopeIdAttempts; ++attempt) {
    std::string id = envelope.GetId();
    if (attempt > 0 || !TakeId(id)) {
      if (!MakeEnvelopeId(id) || !TakeId(id)) continue;
      envelope.SetId(id, envelope.GetState());
    }
    new_path =
        env_folder + "/" + (held_owner.empty() ? StateFileName(envelope.GetState(), id) : HeldFileName(held_owner, id));
    // The work name is this envelope's alone, since the id is.
    const std::string work_path = WorkPath(env_folder, env_folder + "/" + kWorkPrefix + envelope.GetState() + id);
    text = envelope.FileText();
    bool written = WriteFileStarted(work_path, text) && sync_data() && SyncPath(work_path);
    if (!written) {
      // A spare taken for the work name is there whatever step failed: no
      // work file outlives its store.
      error = errno;
      if (RemoveWorkFile(work_path, id)) ReleaseId(id);
      break;
    }
    QueueStep("file-synced");
    // No scan takes the envelope before its folder flush: a store that
    // cannot be flushed is undone below, and no stage may have claimed it.
    SetUnconfirmed(id, true);
    {
      std::lock_guard guard(NameLock(id));
      stored = RenameNoReplace(work_path, new_path);
      error = errno;
    }
    if (stored) break;
    SetUnconfirmed(id, false);
    // A file that already has the name keeps the id taken.
    const bool removed = RemoveWorkFile(work_path, error != EEXIST ? id : std::string());
    if (error != EEXIST) {
      if (removed) ReleaseId(id);
      break;
    }
  }
  if (!stored) {
    TraceFailedChange(envelope.GetId(), old_path, new_path);
    envelope.SetState(old_state);
    errno = error;
    return false;
  }
  QueueStep("committed");
  errno = 0;
  const bool synced = SyncEnvFolder(env_folder);
  error = errno != 0 ? errno : EIO;
  QueueStep("committed-synced");
  const std::string id = envelope.GetId();
  if (!synced) {
    UndoFirstStore(id, new_path);
    TraceFailedChange(id, old_path, new_path);
    envelope.SetState(old_state);
    errno = error;
    return false;
  }
  SetUnconfirmed(id, false);
  envelope.MarkStored();
  envelope.NoteStoredText(text);
  PostStatEvent(StatId::kStoredMessages, 1);
  TraceChange(id, old_path, new_path);
  return true;
}

// The name is not known to be on disk, and a flush that failed says
// nothing of a later one (the lost writes are not written again): the
// store fails, so its owner drops it (a reception answers 451, and the
// client sends the message again). What a crash could bring back must then
// not be there either: the file goes, and its removal is flushed where the
// folder allows. No stage has claimed it meanwhile (the scans pass by an
// unconfirmed id), so the message is never delivered after its 451.
void CQueue::UndoFirstStore(const std::string& id, const std::string& path) {
  int error = 0;
  {
    std::lock_guard guard(NameLock(id));
    if (unlink(path.c_str()) != 0 && errno != ENOENT) error = errno;
  }
  QueueStep("store-undone");
  if (error != 0) {
    // Its sender is told 451 all the same: the file stays out of every
    // stage (its id unconfirmed) until the next start finds it.
    LogMessage(kLogError, kLogChannelSystem,
               "Queue: %s could not be flushed, and cannot be removed (%s): no stage takes it before the next start.",
               path.c_str(), ErrnoText(error).c_str());
    return;
  }
  SyncEnvFolder(FolderOf(path));
  SetUnconfirmed(id, false);
  ReleaseId(id);
}

// A claim, or a worker handing an envelope on to a waiting state without
// changing it, is one rename of the file as it stands: the text stays (the
// state a file is read in is the one in its name). Nothing needs a flush:
// the rename is atomic, and should a power cut lose it, recovery puts the
// held state back into its waiting one, which only repeats that stage's
// work; any later flush of the folder keeps it. False when the change needs
// a new text (the file says something else than the envelope); `ok` is then
// untouched.
bool CQueue::RenameOnly(CEnvelope& envelope, char old_state, const std::string& old_path, bool& ok) {
  const char new_state = envelope.GetState();
  const bool claim = IsClaim(old_state, new_state);
  if (!claim && !(IsHeldState(old_state) && IsWaitingState(new_state))) return false;
  // The file's text is the one the envelope was read from or written with
  // (one owner changes it, through the queue); an envelope made in memory
  // is compared with the file itself.
  std::string on_disk;
  if (envelope.StoredText().empty() && !ReadWholeFile(old_path, on_disk)) {
    if (!claim || access(old_path.c_str(), F_OK) == 0) return false;
    // Gone: another claim took it, or its owner finished it. Writing it
    // anew would bring back an envelope that is no longer there.
    TraceFailedChange(envelope.GetId(), old_path, std::string(1, new_state) + envelope.GetId());
    envelope.SetState(old_state);
    ok = false;
    return true;
  }
  const std::string_view stored = envelope.StoredText().empty() ? AfterStateLine(on_disk) : envelope.StoredText();
  if (stored != AfterStateLine(envelope.FileText())) return false;
  const std::string new_path = FolderOf(old_path) + "/" + new_state + envelope.GetId();
  int error;
  {
    std::lock_guard guard(NameLock(envelope.GetId()));
    ok = RenameNoReplace(old_path, new_path);
    error = errno;
  }
  // A held envelope whose file went away is written anew, as a change of
  // its text would be; a claim of a gone envelope fails.
  if (!ok && error == ENOENT && !claim) return false;
  if (!ok) {
    TraceFailedChange(envelope.GetId(), old_path, new_path);
    envelope.SetState(old_state);
    return true;
  }
  QueueStep("committed");
  QueueStep("renamed");
  TraceChange(envelope.GetId(), old_path, new_path);
  return true;
}

// A change between two stored states. The new file is flushed before its
// rename and the commit is flushed before the old file goes, always. The
// folder is then flushed between the removal and the last rename, so that
// no crash leaves the old and the new name side by side, except after a
// worker's change into a waiting state: recovery keeps only the file of the
// later stage, and within a stage the waiting state's, so that flush
// protects nothing. Nothing needs the last rename flushed: Recover finishes
// a pending name, and keeps the newest of any names left side by side.
bool CQueue::Move(CEnvelope& envelope, char old_state, const std::string& old_path) {
  // One folder for every name of the change, even if a reload moves the
  // queue meanwhile: the old file's.
  const std::string env_folder = FolderOf(old_path);
  const std::string suffix = envelope.GetState() + envelope.GetId();
  const std::string new_path = env_folder + "/" + suffix;
  const std::string work_path = WorkPath(env_folder, env_folder + "/" + kWorkPrefix + suffix);
  const std::string pending_path = env_folder + "/" + kPendingPrefix + suffix;
  std::mutex& names = NameLock(envelope.GetId());
  const std::string text = envelope.FileText();
  bool committed = WriteFileDurably(work_path, text);
  if (committed) {
    std::lock_guard guard(names);
    committed = rename(work_path.c_str(), pending_path.c_str()) == 0;
  }
  if (!committed) {
    const int error = errno;
    TraceFailedChange(envelope.GetId(), old_path, new_path);
    RemoveWorkFile(work_path, std::string());
    envelope.SetState(old_state);
    errno = error;
    return false;
  }
  envelope.NoteStoredText(text);
  QueueStep("committed");
  bool ok = SyncEnvFolder(env_folder);
  QueueStep("committed-synced");
  TraceChange(envelope.GetId(), old_path, new_path);
  // From here on the new state holds; a failure below is finished by Recover.
  {
    std::lock_guard guard(names);
    ok = Discard(env_spares_, old_path, false) && ok;
  }
  QueueStep("old-removed");
  const char new_state = envelope.GetState();
  if (!IsHeldState(old_state) || !IsWaitingState(new_state)) ok = SyncEnvFolder(env_folder) && ok;
  QueueStep("old-removed-synced");
  {
    std::lock_guard guard(names);
    if (rename(pending_path.c_str(), new_path.c_str()) != 0) {
      const int error = errno;
      SetPendingName(envelope.GetId(), true);
      errno = error;
      return false;
    }
  }
  QueueStep("renamed");
  return ok;
}

// State esFinished: the envelope file goes before the data file, so a crash in
// between never leaves an envelope without its data.
bool CQueue::RemoveFinished(CEnvelope& envelope, char old_state, const std::string& old_path) {
  const bool was_stored = envelope.IsStored();
  TraceChange(envelope.GetId(), old_path, "");
  std::string data_path;
  const bool has_data = !envelope.GetDataFile().empty() && GetDataFilePath(envelope, data_path);
  if (!was_stored) {
    if (has_data) Discard(msgd_spares_, data_path, true);
    QueueStep("data-removed");
    return true;
  }
  const std::string env_folder = FolderOf(old_path);
  bool removed;
  int error;
  {
    std::lock_guard guard(NameLock(envelope.GetId()));
    removed = Discard(env_spares_, old_path, false);
    error = errno;
  }
  if (!removed) {
    envelope.SetState(old_state);
    errno = error;
    return false;
  }
  ReleaseId(envelope.GetId());
  QueueStep("envelope-removed");
  // The data file goes after the next flush of the folder, which makes the
  // envelope file's removal last: a crash before it leaves the envelope
  // with its data (delivered again) or the data alone (removed by
  // recovery), never the envelope without its data. Under load the next
  // reception's flush is that flush; once the queue is empty, or the data
  // file waited a while (Tidy), the queue flushes for it.
  if (has_data) removals_.Add(env_folder, data_path);
  PostStatEvent(StatId::kStoredMessages, -1);
  if (QueueEmpty()) {
    SyncEnvFolder(env_folder);
    QueueStep("envelope-removed-synced");
  }
  RemoveReleasedDataFiles();
  QueueStep("data-removed");
  TrimSpareFiles();
  return true;
}

bool CQueue::SyncFolder(const std::string& folder) {
  return flushes_.For(folder).Run([&folder] { return SyncPath(folder); });
}

// The name of a data file is made when its message begins, long before the
// message is stored: under load some reception's flush of the folder has
// begun and ended since, and this one needs none of its own.
bool CQueue::SyncDataFolderFor(const std::string& data_path) {
  const std::string folder = FolderOf(data_path);
  const std::optional<uint64_t> ticket = TakeDataTicket(data_path);
  if (!ticket) return SyncFolder(folder);
  return flushes_.For(folder).RunAfter(*ticket, [&folder] { return SyncPath(folder); });
}

void CQueue::NoteDataTicket(const std::string& data_path) {
  const uint64_t ticket = flushes_.For(FolderOf(data_path)).Ticket();
  std::lock_guard guard(data_tickets_lock_);
  // Files that are neither stored nor removed (a producer that failed
  // between) only leave their tickets: past a bound they are all forgotten,
  // and their files flush the folder anew.
  if (data_tickets_.size() >= kMaxDataTickets) data_tickets_.clear();
  data_tickets_[data_path] = ticket;
}

std::optional<uint64_t> CQueue::TakeDataTicket(const std::string& data_path) {
  std::lock_guard guard(data_tickets_lock_);
  const auto found = data_tickets_.find(data_path);
  if (found == data_tickets_.end()) return std::nullopt;
  const uint64_t ticket = found->second;
  data_tickets_.erase(found);
  return ticket;
}

// The data files a flush releases are those whose envelope files were gone
// before it began: the thread that runs it marks that moment.
bool CQueue::SyncEnvFolder(const std::string& env_folder) {
  return flushes_.For(env_folder).Run([this, &env_folder] {
    const uint64_t mark = removals_.Mark();
    if (!SyncPath(env_folder)) return false;
    std::vector<std::string> due = removals_.Due(env_folder, mark);
    std::lock_guard guard(released_lock_);
    released_.insert(released_.end(), std::make_move_iterator(due.begin()), std::make_move_iterator(due.end()));
    return true;
  });
}

// Emptying or removing a data file frees its blocks, which may wait for a
// discard on the disk: a delivery worker or a manager does it, never a
// reception waiting to give its 250 (whose flush may have released them).
void CQueue::RemoveReleasedDataFiles() {
  std::vector<std::string> released;
  {
    std::lock_guard guard(released_lock_);
    released.swap(released_);
  }
  for (const std::string& path : released) Discard(msgd_spares_, path, true);
}

bool CQueue::QueueEmpty() {
  std::lock_guard guard(ids_lock_);
  return ids_.empty();
}

CQueue::~CQueue() {
  // Changes still failing now are finished by the next start's recovery.
  RetryUnfinished();
  for (const std::string& folder : removals_.Waiting(0)) SyncEnvFolder(folder);
  RemoveReleasedDataFiles();
}

bool CQueue::RemoveWorkFile(const std::string& path, const std::string& id) {
  const int error = errno;
  const bool removed = unlink(path.c_str()) == 0 || errno == ENOENT;
  if (!removed) {
    std::lock_guard guard(left_work_files_lock_);
    left_work_files_.push_back({path, id});
  }
  errno = error;
  return removed;
}

void CQueue::RemoveLeftWorkFiles() {
  std::vector<LeftWorkFile> left;
  {
    std::lock_guard guard(left_work_files_lock_);
    left.swap(left_work_files_);
  }
  std::erase_if(left, [&](const LeftWorkFile& file) {
    if (unlink(file.path.c_str()) != 0 && errno != ENOENT) return false;
    if (!file.id.empty()) ReleaseId(file.id);
    return true;
  });
  if (left.empty()) return;
  std::lock_guard guard(left_work_files_lock_);
  left_work_files_.insert(left_work_files_.end(), std::make_move_iterator(left.begin()),
                          std::make_move_iterator(left.end()));
}

void CQueue::Tidy() {
  RemoveLeftWorkFiles();
  RetryUnfinished();
  RetryRecovery();
  for (const std::string& folder : removals_.Waiting(QueueEmpty() ? 0 : kRemovalWaitMs)) SyncEnvFolder(folder);
  RemoveReleasedDataFiles();
  TrimSpareFiles();
}
