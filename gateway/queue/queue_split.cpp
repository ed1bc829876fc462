// The queue's side of a split (split_journal.h): the flush and commit of its
// journal, the store of each new envelope and the end of the source. The
// split worker and manager decide what to do; only these touch the folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "gateway/core/stats.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/split_journal.h"
#include "common/path.h"

std::string CQueue::SplitFolder(const std::string& queue_path) { return queue_path + "/env"; }

JournalCommit CQueue::CommitSplit(const CEnvelope& source, SplitJournal& journal, std::string& env_folder,
                                  bool& data_flushed) {
  std::string source_data, source_env;
  GetDataFilePath(source, source_data);
  GetEnvelopePath(&source, source_env);
  env_folder = FolderOf(source_env);
  // The copies' names reach the disk before the journal that names them.
  data_flushed = SyncPath(FolderOf(source_data));
  if (!data_flushed) return JournalCommit::kFailed;
  return CommitSplitJournal(env_folder, journal);
}

bool CQueue::SplitPartStored(const std::string& env_folder, const CEnvelope& part) {
  return ::SplitPartStored(env_folder, FolderOf(env_folder) + "/msgd", part);
}

void CQueue::AddSplitPart(SplitJournal& journal, const CEnvelope& part) {
  CEnvelope stored(part);
  stored.SetState(kSplitPartState);
  journal.envelope_texts.push_back(stored.FileText());
}

// Stores the part's text in its state under its own id, never over another
// file: the journal knows the part by that id. False with errno.
bool CQueue::StoreSplitPart(const std::string& env_folder, const std::string& text, const CEnvelope& part) {
  if (part.GetState() != kSplitPartState) {
    errno = EINVAL;
    return false;
  }
  if (!Admit(part.GetId(), esNew, part.GetState())) return false;
  const std::string name = StateFileName(part.GetState(), part.GetId());
  const std::string work = env_folder + "/" + kWorkPrefix + name;
  if (!WriteFileDurably(work, text)) return false;
  if (!RenameNoReplace(work, env_folder + "/" + name)) {
    RemoveWorkFile(work, std::string());
    return false;
  }
  QueueStep("split-part-stored");
  PostStatEvent(StatId::kStoredMessages, 1);
  wakeups_.Notify(part.GetState());
  return true;
}

bool CQueue::FlushSplitParts(const std::string& env_folder) { return SyncPath(env_folder); }

// The source goes to esFinished through the queue, which frees its id; when
// the queue cannot (the file is not where the queue now looks, after a
// reload moved it), every name of the id goes by hand, then its data file.
void CQueue::FinishSplitSource(const std::string& env_folder, const SplitJournal& journal, CEnvelope* held) {
  CEnvelope loaded;
  CEnvelope* source = held;
  for (const char state : kWorkingStates) {
    if (!source && loaded.ReadFile(env_folder + "/" + StateFileName(state, journal.source_id))) source = &loaded;
  }
  if (source && source->GetDataFile() == journal.source_data_file && ChangeEnvelopeState(*source, esFinished)) return;
  bool removed = false;
  for (const char state : kWorkingStates) {
    if (!Admit(journal.source_id, state, esFinished)) continue;
    const std::string name = StateFileName(state, journal.source_id);
    removed = unlink((env_folder + "/" + name).c_str()) == 0 || removed;
    unlink((env_folder + "/" + kPendingPrefix + name).c_str());
  }
  SyncPath(env_folder);
  if (!journal.source_data_file.empty()) unlink((FolderOf(env_folder) + "/msgd/" + journal.source_data_file).c_str());
  if (removed) PostStatEvent(StatId::kStoredMessages, -1);
}
