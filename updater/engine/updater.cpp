// The Updater object: construction, identity, facilities and reporting.
#include "updater/engine/updater.h"

#include <time.h>
#include <unistd.h>

#include "updater/transaction/journal_events.h"
#include "updater/transfer/net_api.h"
#include "updater/transfer/updater_result.h"

namespace {
// Holds what every stage of a run relies on: setting up the engine object, creating and freeing
// its facilities, and reporting to the log, the journal and the callbacks. The constructor makes
// only the message queue; CreateFacilities later fills Journal, Verifier and Callbacks from the
// virtual factories. Until Callbacks exists, messages go to Queue, and the log and journal helpers
// quietly do nothing while their target is null, so they can be called at any point of the run.
time_t SteadySeconds() {
  timespec ts{};
  // The monotonic clock is not moved when somebody sets the system time, so waits measured with it
  // keep their length.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}
}  // namespace

Updater::Updater(const STRING& productId, Log* log)
    : EngineName("Updater"), ReportLog(log), now_(SteadySeconds), pause_([] { usleep(250000); }) {
  Queue = new MessageQueue;
  Identity.Fields[0] = "Updater";
  Identity.Fields[1] = "5.0.1.3";
  // Only the first colon splits: "AV:5:1" gives the id "AV" and the version "5:1". An id such as
  // ":5" leaves ProductId empty, which CreateFacilities then refuses.
  const size_t colon = productId.find(':');
  if (colon == std::string::npos) {
    ProductId = productId;
    Note("upd_supp", "Detected product name only, will check for it's single version later");
  } else {
    ProductId = productId.substr(0, colon);
    ProductVersion = productId.substr(colon + 1);
  }
  if (ReportLog != nullptr)
    ReportLog->Write("upd_supp", kLogDiagnostic, "Initing updater with ProductId = '%s', ProductVersion = '%s'",
                     ProductId.c_str(), ProductVersion.c_str());
}

Updater::~Updater() {
  // Must go out before the deletes below, because SendMessage uses Callbacks or Queue. ReportLog
  // is not deleted here; it stays the caller's.
  Message closing(kMessageStageStart, 40);
  SendMessage(&closing);
  NetDeinit();
  delete Callbacks;
  delete Verifier;
  delete Journal;
  delete ProductConfig;
  delete UpdateLists;
  delete RetranslationLists;
  delete Settings;
  delete Queue;
  delete RootDescription;
}

int Updater::GetProductConfiguration() { return kUpdaterNotImplemented; }
int Updater::GetUpdaterConfiguration() { return kUpdaterNotImplemented; }
int Updater::GetUpdaterLists() { return kUpdaterNotImplemented; }

bool Updater::ApplyPatch(const UpdateInfo::FileInfo&) {
  Note("upd_supp", "Patches applying is not implementaed");
  return false;
}

// Stops at the first facility that is missing; those already created stay in their members for the
// destructor to delete. Call it once per object, since the pointers are overwritten without
// freeing earlier ones.
int Updater::CreateFacilities(const char* unit) {
  if (ProductId.empty()) {
    Note(unit, "No Product ID passed, giving up");
    return kUpdaterNoProductId;
  }
  Journal = CreateJournal();
  if (Journal == nullptr) {
    Note(unit, "No journaling facility created, giving up");
    return kUpdaterFacilityMissing;
  }
  Verifier = CreateSignatureVerifier();
  if (Verifier == nullptr) {
    Note(unit, "No signature verifier created, giving up");
    return kUpdaterFacilityMissing;
  }
  Callbacks = CreateCallbacks();
  if (Callbacks == nullptr) {
    Note(unit, "No callbacks registered, giving up");
    return kUpdaterFacilityMissing;
  }
  return kUpdaterOk;
}

void Updater::JoinIdentity() {
  STRING* f = Identity.Fields;
  f[2] = ProductId;
  f[3] = ProductVersion;
  f[4] = installationText_;
  f[5] = f[0] + ":" + f[1] + "-" + f[2] + ":" + f[3] + "-" + f[4];
}

void Updater::SendMessage(Message* message) {
  if (Callbacks != nullptr)
    Callbacks->OnProgress(message);
  else
    Queue->Push(*message);
}

// Neither function may be empty, since Now and Pause call them without a check.
void Updater::SetClock(std::function<time_t()> now, std::function<void()> pause) {
  now_ = std::move(now);
  pause_ = std::move(pause);
}

// Without text the format is printed literally, so a percent sign in it is harmless; with text it
// must hold exactly one %s.
void Updater::Note(const char* unit, const char* format, const char* text) const {
  if (ReportLog == nullptr) return;
  if (text == nullptr)
    ReportLog->Write(unit, kLogDiagnostic, "%s", format);
  else
    ReportLog->Write(unit, kLogDiagnostic, format, text);
}

void Updater::NoteInt(const char* unit, const char* format, int value) const {
  if (ReportLog != nullptr) ReportLog->Write(unit, kLogDiagnostic, format, value);
}

void Updater::Send(int type, int code, const STRING& text) {
  Message message(type, code, text);
  SendMessage(&message);
}

void Updater::SendPercent(int percent) {
  Message message(kMessageProgress, percent);
  if (Callbacks != nullptr)
    Callbacks->OnMessage(&message);
  else
    Queue->Push(message);
}

void Updater::PublishError(int body) {
  if (Journal != nullptr) Journal->PublishInt(kEventError, kKeyBody, body);
}

void Updater::PublishErrorNamed(int body, const char* key, const STRING& name) {
  if (Journal != nullptr) Journal->PublishIntString(kEventError, kKeyBody, body, key, name);
}

void Updater::PublishDone(bool ok) { PublishDone(kEventUpdateDone, ok); }

// Events are tracked by name: after a false result for one event, a later true for it is dropped,
// while another event still gets through.
void Updater::PublishDone(const char* event, bool ok) {
  // A step that ended the run already said how it ended; the run's own end
  // does not say it again.
  if (!donePublished_.insert(event).second) return;
  if (Journal != nullptr) Journal->PublishResult(event, kKeyResult, ok);
}

bool Updater::Mirror() { return Settings != nullptr && Settings->Get()->Retranslation; }

STRING StripLeadingSlash(const STRING& path) {
  if (!path.empty() && path[0] == '/') return STRING(path.substr(1));
  return path;
}

// Does not look for an existing slash: "a" becomes "/a", but "/a" becomes "//a". An empty path
// stays empty instead of turning into the root folder.
STRING PrefixWithSlash(const STRING& path) {
  if (path.empty()) return path;
  return STRING("/" + path);
}

bool ReadSystemProxySettings(bool*, STRING*, int*) { return false; }
