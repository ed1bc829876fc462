/*
 * Has the manager's engine check a file and turns the outcome into a CS_ status and into nodes for
 * a message template. CheckFile leaves its outcome in result_ and failed_, which GetTemplateValues
 * reads afterwards, so the two belong together in that order. Engine failures and other exceptions
 * of a check are logged and come back as CS_ERROR.
 */
#include "gateway/mail/zume_proxy.h"

#include "gateway/core/log.h"
#include "gateway/core/strings.h"
#include "gateway/mail/av_manager.h"
#include "gateway/mail/check_status_names.h"
#include "template/lang_context.h"

EngineCheckFlags MakeCheckFlags(const CheckOptions& options) {
  EngineCheckFlags flags = zumcheck::kBase;
  if (options.scan_mail_bases) flags |= zumcheck::kMailBases;
  if (options.scan_archives) flags |= zumcheck::kArchives;
  // Exactly one of the two is set: a check either cures or only reports.
  flags |= options.cure ? zumcheck::kCure : zumcheck::kReportOnly;
  return flags;
}

int32_t MapEngineResult(const EngineCheckResult* result) {
  if (result == nullptr) return CS_ERROR;
  switch (static_cast<uint32_t>(result->code)) {
    case 0:
      return CS_CLEAN;
    case 2:
      return CS_CURED;
    case 5:
    case 6:
      return CS_SUSPICION;
    case 7:
      return CS_PROTECTED;
    case 1:
    case 3:
    case 4:
    case 9:
      return CS_DETECTED;
    // Code 8 and those above 9 land here, so an unknown verdict never passes as clean.
    default:
      return CS_ERROR;
  }
}

int32_t CZUMEProxy::CheckFile(const std::string& path) {
  if (manager_ == nullptr || manager_->GetEngine() == nullptr) {
    failed_ = true;
    return CS_ERROR;
  }
  ClearNames();
  try {
    TraceMessage(5, "LibZUMEngine is checking file: %s\n", path.c_str());
    EngineFacade* engine = manager_->GetEngine();
    // The engine is fetched anew after the first test, so it is tested again; a null takes the
    // same path as the engine's own failures.
    if (engine == nullptr) throw EngineFailure(0, "no engine");
    engine->CheckFile(path, result_, MakeCheckFlags(options_), static_cast<uint32_t>(timeout_));
    TraceMessage(5, "LibZUMEngine: file %s has been checked\n", path.c_str());
    failed_ = false;
    return MapEngineResult(&result_);
  } catch (const EngineFailure& failure) {
    TraceMessage(3, "LibZUMEngine Check errno=%d, object %s\n", failure.code(), path.c_str());
    LogMessage(kLogError, kLogChannelMessage, "LibZUMEngine: Error (%d): Cannot check object %s.", failure.code(),
               path.c_str());
  } catch (...) {
    TraceMessage(3, "LibZUMEngine Check error: unknown error, object %s\n", path.c_str());
    LogMessage(kLogError, kLogChannelMessage, "LibZUMEngine: Error: Cannot check object %s.", path.c_str());
  }
  // Names of a check that did not finish are not reported.
  ClearNames();
  // result_.code may still hold an earlier verdict, so this flag is what makes GetTemplateValues
  // report an error.
  failed_ = true;
  return CS_ERROR;
}

void CZUMEProxy::GetTemplateValues(vorn::lang_context& context, std::string& names) {
  const int32_t status = failed_ ? CS_ERROR : MapEngineResult(&result_);
  const char* word = StatusWord(status);
  // A status without a word, or a filtered one, adds no node at all.
  if (word == nullptr || status == CS_FILTERED) return;
  vorn::lang_context node("SCAN_RESULT", word);
  // A clean result gives the SCAN_RESULT node alone, without children.
  if (status != CS_CLEAN) {
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {{"VIRUS_NAME", &result_.VirusNames},
                                                                             {"SUSPICION", &result_.Suspicions},
                                                                             {"WARNING", &result_.Warnings},
                                                                             {"CURED_OBJECT", &result_.CuredObjects}};
    for (const auto& [list_name, list] : lists) {
      for (const std::string& reported : *list) {
        // Object names come from inside the checked file (archive member
        // names): they may hold line ends, which no template may carry into
        // a message.
        const std::string object = ReplaceControlCharacters(reported);
        vorn::lang_context child(list_name, object);
        child.var(list_name) = object;
        node.add_child(std::move(child));
        // names is extended, not replaced: "A" on entry and a reported "B" give "A, B". The four
        // lists share it without a mark of their kind.
        if (!names.empty()) names += ", ";
        names += object;
      }
    }
  }
  context.add_child(std::move(node));
}

void CZUMEProxy::ClearNames() {
  result_.Warnings.clear();
  result_.VirusNames.clear();
  result_.Suspicions.clear();
  result_.CuredObjects.clear();
}

void CZUMEProxy::Reset() {
  ClearNames();
  // Code 0 maps to CS_CLEAN, so the state after a reset reads as clean until the next check.
  result_.code = 0;
  failed_ = false;
}
