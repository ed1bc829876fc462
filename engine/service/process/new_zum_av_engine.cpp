// NewZumAvEngine: the hooks a check calls for each object and cure.
#include "engine/service/process/new_zum_av_engine.h"

#include "engine/core/bases/base_set.h"
#include "engine/core/engine/core_api.h"
#include "engine/core/runtime/events.h"
#include "engine/core/scan/object_record.h"
#include "engine/core/scan/scan_internal.h"
#include "engine/core/support/efile.h"

#include "engine/service/process/check_state.h"
#include "engine/service/process/local_server.h"
#include "engine/service/zum_check_flags.h"
#include "engine/service/zum_check_result.h"

// Only ever raises the two flags, so one bad object marks the whole check; OnLocalServerCheckFile
// clears them before a scan and merges them into its status afterwards.
int NewZumAvEngine::OnObjectDone(const char*, uint32_t status, uint32_t) {
  if ((status & zumstatus::kProtected) != 0) object_protected = true;
  if ((status & zumstatus::kCorrupted) != 0) object_corrupted = true;
  return 0;
}

// Returns 0 without kCure in scan_flags, or when the copy to a configured cure folder fails;
// otherwise 1.
int NewZumAvEngine::OnCureQuery(const char*, const char*) {
  if ((scan_flags & zumcheck::kCure) == 0) return 0;
  if (cure_folder.empty()) return 1;
  CheckState& check = TheCheckState();
  // Set before the copy, so that if the scan throws later, the handler finds this code and still
  // reports the names.
  if (check.reply != nullptr) check.reply->code = kZumCureFailedOrCopied;
  return CopyToCureFolder(cure_folder, check.path) ? 1 : 0;
}

// Begin must precede LoadBases, whose signature questions reach OnEvent and feed identity_ while
// the load runs.
void NewZumAvEngine::LoadSet(const char* folder) {
  identity_.Begin(kCoreVersion);
  try {
    LoadBases(folder, nullptr, nullptr);
  } catch (...) {
    identity_.Abandon();
    throw;
  }
  identity_.Finish();
}

void NewZumAvEngine::RecordNested(const void* data) const {
  zumio::EFile* file = static_cast<const scan::ObjectRecord*>(data)->handle;
  if (file == nullptr || zumio::efile_seek(file, 0, 0) != 0) return;
  skant::Sha256 hash;
  char block[16384];
  for (uint32_t got = 0; zumio::efile_read(file, block, sizeof block, &got) && got > 0;) {
    hash.Update(block, got);
  }
  // Hashing moved the position of a handle the scan shares, so it is put back to offset 0.
  zumio::efile_seek(file, 0, 0);
  AppendHashLine(checked_hashes_, HashLine(hash));
}

int32_t NewZumAvEngine::OnEvent(uint32_t code, const void* data) {
  if (code == scan::sev::kNestedQuery && data != nullptr && !checked_hashes_.empty()) RecordNested(data);
  // The base class answers first because identity_ takes that answer together with the subject.
  const int32_t answer = ZumAvEngine::OnEvent(code, data);
  // The signature question comes for the set list and for every base file,
  // with the bytes the loader read and goes on to load.
  if (code == ev::kSignCheck && data != nullptr) identity_.Add(*static_cast<const SignCheckSubject*>(data), answer);
  return answer;
}
