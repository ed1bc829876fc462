// ZumEngine_Local: checks on the local scan server and their results.
#include "engine/service/facade/zum_engine_local.h"

#include <optional>

#include "engine/service/facade/facade_lock.h"
#include "engine/service/facade/pending_checks.h"
#include "engine/service/ipc/ipc_registry.h"
#include "engine/service/zum_engine_error.h"

namespace {

// Sends checks to the local scan server through two client sets, one for blocking checks and one
// for asynchronous ones. Connect must succeed before either is used. Asynchronous checks wait in
// the pending table until the reply handler takes them out and reports them. This count, guarded
// by the facade's mutex, lets one connection at a time hold the place; Retire frees it early, so a
// successor can be made while a running check still keeps the old object alive.
int g_local_count = 0;

// The reply of a check that could not be made whole is no result.
bool IsResult(const CheckFileReply& reply) { return reply.system_error == 0; }

void FillResult(const CheckFileReply& reply, ZumCheckResult& result) {
  result.FirstWord = reply.first_word;
  result.ResultCode = reply.code;
  result.Warnings = SplitNames(reply.warnings);
  result.VirusNames = SplitNames(reply.virus_names);
  result.Suspicions = SplitNames(reply.suspicions);
  result.CuredObjects = SplitNames(reply.cured_objects);
}

// Takes the entry out before looking at the status, so an interrupted check leaves the table too.
// A cancelled id has no entry and is ignored. A lost connection or a reply with a system error is
// reported as failed, with an empty result.
void OnCheckFileReply(const CheckFileRequest& request, const CheckFileReply& reply, int status) {
  std::optional<PendingCheck> entry = pending_checks::Take(request.file_id);
  if (!entry) return;
  if (status != 0 && status != kIpcLost) return;  // interrupted: nobody waits for it
  const bool failed = status == kIpcLost || !IsResult(reply);
  ZumCheckResult result;
  if (!failed) FillResult(reply, result);
  pending_checks::Report(*entry, request.file_id, result, failed);
}

}  // namespace

// Cuts at each single blank: "A B" gives two names, and two blanks in a row give an empty name
// between them.
std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> names;
  if (text.empty()) return names;
  size_t start = 0;
  for (;;) {
    const size_t blank = text.find(' ', start);
    names.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  // A lone name of one character counts as no names, so "x" gives an empty list while "x y" gives
  // two.
  if (names.size() == 1 && names.front().size() < 2) names.clear();
  return names;
}

ZumEngine_Local::ZumEngine_Local(const std::string& socket_path, int pool_size)
    : socket_path_(socket_path), pool_size_(pool_size) {
  FacadeLock lock;
  // Thrown before the count is raised, because the destructor does not run for an object whose
  // constructor throws.
  if (g_local_count > 0) throw ZumEngineError(kZeSecondLocal);
  ++g_local_count;
}

ZumEngine_Local::~ZumEngine_Local() {
  Retire();
  async_.reset();
  sync_.reset();
}

void ZumEngine_Local::Retire() {
  FacadeLock lock;
  // The facade calls this before letting go of the object and the destructor calls it again; the
  // flag makes sure the place is given back once.
  if (!counted_) return;
  counted_ = false;
  --g_local_count;
}

void ZumEngine_Local::Connect() {
  IpcInstance* first = nullptr;
  IpcInstance* second = nullptr;
  // Does not return: it throws after releasing what was built. It destroys only instances still
  // held here, hence the pointer set to null once a client set has taken over.
  auto fail = [&]() {
    if (first != nullptr) ipc_instance_destroy(first);
    if (second != nullptr) ipc_instance_destroy(second);
    sync_.reset();
    async_.reset();
    throw ZumEngineError(kZeCommunication);
  };
  if (ipc_instance_create(&first) != kIpcOk || ipc_instance_create(&second) != kIpcOk) fail();
  if (ipc_instance_bind(first, kIpcTransportUnix, pool_size_, socket_path_.c_str()) != kIpcOk ||
      ipc_instance_bind(second, kIpcTransportUnix, pool_size_, socket_path_.c_str()) != kIpcOk) {
    fail();
  }
  sync_ = std::make_unique<ServerLocalClient>();
  async_ = std::make_unique<ServerLocalAsyncClient>(OnCheckFileReply);
  if (sync_->Connect(first) != kIpcOk) fail();
  first = nullptr;  // the client set owns it now
  if (async_->Connect(second) != kIpcOk) fail();
}

// AnyLocal locks the same mutex again, which works because it is recursive. The facade refuses to
// load bases while this is true.
bool ZumEngine_Local::Busy() const {
  FacadeLock lock;
  return checks_in_progress_ > 0 || pending_checks::AnyLocal();
}

void ZumEngine_Local::Check(const std::string& path, ZumCheckResult& result, ZumCheckFlags flags,
                            int32_t timeout_seconds) {
  {
    // The lock covers the counter only. Held across the call, it would make checks from several
    // threads wait for each other.
    FacadeLock lock;
    ++checks_in_progress_;
  }
  CheckFileRequest request{path, 0, static_cast<int32_t>(flags), timeout_seconds};
  CheckFileReply reply;
  const int rc = sync_->CheckFile(request, &reply);
  {
    FacadeLock lock;
    --checks_in_progress_;
  }
  // The call status comes first, since the reply is used only after a successful call. The
  // caller's result stays untouched on every error.
  if (rc == kIpcBusy) throw ZumEngineError(kZeBusy);
  if (rc != kIpcOk) throw ZumEngineError(kZeCommunication);
  if (reply.interrupted != 0) throw ZumEngineError(kZeInterrupted);
  if (!IsResult(reply)) throw ZumEngineError::System(reply.system_error);
  FillResult(reply, result);
}

void ZumEngine_Local::CheckAsync(const std::string& path, int32_t file_id, ZumCheckFlags flags) {
  // Held from the merge to the add: the reply handler needs the same mutex to take the entry, so
  // another thread cannot handle a reply before its entry exists.
  FacadeLock lock;
  // A merged request sends nothing; the path and flags of the first request stand.
  if (pending_checks::Merge(file_id)) return;
  int32_t request_id = 0;
  const int rc = async_->Send(CheckFileRequest{path, file_id, static_cast<int32_t>(flags), 0}, &request_id);
  if (rc == kIpcBusy) throw ZumEngineError(kZeBusy);
  if (rc != kIpcOk) {
    throw ZumEngineError(kZeCommunication, "fileid=" + std::to_string(file_id) + " comm_err=" + std::to_string(rc));
  }
  pending_checks::Add(file_id, PendingCheck{false, 1, path, request_id, false});
}

void ZumEngine_Local::GetAsyncFds(int& highest, fd_set* read_set, fd_set*) {
  std::list<int> fds;
  async_->Fds(fds);
  for (int fd : fds) {
    // fd_set cannot name descriptors past FD_SETSIZE; callers of this
    // interface poll the others through ProcessAsyncReplies without sets.
    if (fd >= FD_SETSIZE || read_set == nullptr) continue;
    FD_SET(fd, read_set);
    // Only ever raised, so the caller can collect several connections into one value.
    if (fd > highest) highest = fd;
  }
}

bool ZumEngine_Local::CancelCheck(int32_t file_id) {
  FacadeLock lock;
  const std::optional<PendingCheck> entry = pending_checks::Find(file_id, false);
  // An id pending on the remote side gives false here, and the facade then asks the network
  // connection.
  if (!entry || entry->cancelled) return false;
  async_->Cancel(entry->request_id);
  // Drops the requests merged into the entry as well; none of them is reported.
  pending_checks::Take(file_id);
  return true;
}

int ZumEngine_Local::ProcessAsyncReplies(const fd_set* read_ready, const fd_set*) {
  if (read_ready != nullptr) {
    std::list<int> fds;
    async_->Fds(fds);
    bool ready = false;
    // A descriptor past the set's limit counts as ready, because testing it with FD_ISSET would
    // read outside the set.
    for (int fd : fds) ready = ready || fd >= FD_SETSIZE || FD_ISSET(fd, read_ready);
    if (!ready) return 1;
  }
  return async_->Poll();
}
