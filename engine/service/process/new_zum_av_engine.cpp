#include "engine/service/process/new_zum_av_engine.h"

#include "engine/core/bases/base_set.h"
#include "engine/core/engine/core_api.h"
#include "engine/core/runtime/events.h"

#include "engine/service/process/check_state.h"
#include "engine/service/process/local_server.h"
#include "engine/service/zum_check_flags.h"
#include "engine/service/zum_check_result.h"

int NewZumAvEngine::OnObjectDone(const char*, uint32_t status, uint32_t) {
  if ((status & zumstatus::kProtected) != 0) object_protected = true;
  if ((status & zumstatus::kCorrupted) != 0) object_corrupted = true;
  return 0;
}

int NewZumAvEngine::OnCureQuery(const char*, const char*) {
  if ((scan_flags & zumcheck::kCure) == 0) return 0;
  if (cure_folder.empty()) return 1;
  CheckState& check = TheCheckState();
  if (check.reply != nullptr) check.reply->code = kZumCureFailedOrCopied;
  return CopyToCureFolder(cure_folder, check.path) ? 1 : 0;
}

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

int32_t NewZumAvEngine::OnEvent(uint32_t code, const void* data) {
  const int32_t answer = ZumAvEngine::OnEvent(code, data);
  // The signature question comes for the set list and for every base file,
  // with the bytes the loader read and goes on to load.
  if (code == ev::kSignCheck && data != nullptr) identity_.Add(*static_cast<const SignCheckSubject*>(data), answer);
  return answer;
}
