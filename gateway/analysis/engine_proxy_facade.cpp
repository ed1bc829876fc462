// CZUMEProxy: one file checked through the engine, its status, and the
// names it found for templates.
#include "gateway/analysis/engine_proxy_facade.h"

#include "engine/service/zum_engine_error.h"
#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/core/strings.h"
#include "gateway/analysis/engine_manager.h"
#include "gateway/analysis/engine_verdict.h"
#include "gateway/analysis/check_status_names.h"
#include "template/lang_context.h"

// The flag groups share no bits, so joining them with OR equals adding them. The default options
// give 0x1C80 + 0x200 + 0x140 + 0x2 = 0x1FC2; with cure set the result is 0x1FC4.
EngineCheckFlags MakeCheckFlags(const CheckOptions& options) {
  EngineCheckFlags flags = zumcheck::kBase;
  if (options.scan_mail_bases) flags |= zumcheck::kMailBases;
  if (options.scan_archives) flags |= zumcheck::kArchives;
  flags |= options.cure ? zumcheck::kCure : zumcheck::kReportOnly;
  return flags;
}

int32_t MapEngineResult(const EngineCheckResult* result) {
  return result == nullptr ? CS_ERROR : VerdictOfEngineResult(result->code).status;
}

int32_t CZUMEProxy::CheckFile(const std::string& path) {
  last_.reason.clear();
  last_.system_error = 0;
  if (manager_ == nullptr || manager_->GetEngine() == nullptr) {
    last_.failed = true;
    last_.reason = "no anti-virus engine is running";
    return CS_ERROR;
  }
  ClearNames();
  // With a time-out of 30 s and 12400 ms left for the message, this gives 13 seconds and sets cut.
  // The spent case must be handled before the engine is called: seconds is 0 then, which the
  // engine would take as no time-out at all.
  const CheckTime time = NextCheckTime();
  if (time.spent) {
    // The message's time is up: its other parts are not checked.
    last_.failed = true;
    last_.reason = MessageTimeOutReason();
    TraceMessage(5, "LibZUMEngine: no time left to check file: %s\n", path.c_str());
    return CS_ERROR;
  }
  const int64_t start = NowMonotonicMs();
  try {
    TraceMessage(5, "LibZUMEngine is checking file: %s\n", path.c_str());
    EngineFacade* engine = manager_->GetEngine();
    if (engine == nullptr) throw EngineFailure(0, "no engine");
    engine->CheckFile(path, last_.result, MakeCheckFlags(options_), time.seconds);
    TraceMessage(5, "LibZUMEngine: file %s has been checked\n", path.c_str());
    // Cleared only once the engine has returned. From here on a status of ERROR is the engine's
    // answer on the file, and LastFailed keeps it apart from a check that could not be made.
    last_.failed = false;
    EngineVerdict verdict = VerdictOfEngineResult(last_.result.code);
    last_.reason = std::move(verdict.reason);
    return verdict.status;
  } catch (const EngineFailure& failure) {
    // A communication failure counts as a time-out only if the time given has really passed: with
    // 13 s given, one after 5000 ms is reported as an engine failure, one after 13000 ms as a
    // time-out. When the message's clock had cut the time, the reason speaks of the message, not
    // of the engine.
    const bool timed_out = time.seconds > 0 && failure.code() == kZeCommunication &&
                           NowMonotonicMs() - start >= static_cast<int64_t>(time.seconds) * 1000;
    const std::string timed_out_reason =
        time.cut ? MessageTimeOutReason() : "the engine timed out after " + std::to_string(timeout_) + " s";
    // The failure's text ends up in the log and the notices, so its control characters are
    // replaced first.
    last_.reason = timed_out ? timed_out_reason
                             : "the engine failed (error " + std::to_string(failure.code()) + ": " +
                                   ReplaceControlCharacters(failure.what()) + ")";
    // Handed on through LastSystemError, so that a shortage can be treated as a failed step
    // instead of a verdict. The other ways out leave the 0 set at the start.
    last_.system_error = failure.system_error();
    TraceMessage(3, "LibZUMEngine Check errno=%d, object %s\n", failure.code(), path.c_str());
    LogMessage(kLogError, kLogChannelMessage, "LibZUMEngine: Error (%d): Cannot check object %s.", failure.code(),
               path.c_str());
  } catch (...) {
    TraceMessage(3, "LibZUMEngine Check error: unknown error, object %s\n", path.c_str());
    LogMessage(kLogError, kLogChannelMessage, "LibZUMEngine: Error: Cannot check object %s.", path.c_str());
    last_.reason = "the engine failed";
  }
  // Names of a check that did not finish are not reported.
  ClearNames();
  last_.failed = true;
  return CS_ERROR;
}

void CZUMEProxy::GetTemplateValues(vorn::lang_context& context, std::string& names) {
  // The failed flag is asked first because a failed check does not reset the result code, which
  // may still be that of an earlier file.
  const int32_t status = last_.failed ? CS_ERROR : MapEngineResult(&last_.result);
  const char* word = StatusWord(status);
  // A status without a word, or CS_FILTERED, adds no node and leaves names as it was.
  if (word == nullptr || status == CS_FILTERED) return;
  vorn::lang_context node("SCAN_RESULT", word);
  if (status != CS_CLEAN) {
    // The order of this table is the order in names: with "X" already there, a virus name A and a
    // warning B make it "X, A, B".
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"VIRUS_NAME", &last_.result.VirusNames},
        {"SUSPICION", &last_.result.Suspicions},
        {"WARNING", &last_.result.Warnings},
        {"CURED_OBJECT", &last_.result.CuredObjects}};
    for (const auto& [list_name, list] : lists) {
      for (const std::string& reported : *list) {
        // Object names come from inside the checked file (archive member
        // names): they may hold line ends, which no template may carry into
        // a message.
        const std::string object = ReplaceControlCharacters(reported);
        vorn::lang_context child(list_name, object);
        child.var(list_name) = object;
        node.add_child(std::move(child));
        if (!names.empty()) names += ", ";
        names += object;
      }
    }
  }
  // A clean file gets its node too, with the status word and no children.
  context.add_child(std::move(node));
}

void CZUMEProxy::ClearNames() {
  last_.result.Warnings.clear();
  last_.result.VirusNames.clear();
  last_.result.Suspicions.clear();
  last_.result.CuredObjects.clear();
}

// Puts last_ back to the state before any check. The answer in kept_ is not touched, so
// RestoreKept still brings it back after a Reset.
void CZUMEProxy::Reset() {
  ClearNames();
  last_.reason.clear();
  last_.result.code = 0;
  last_.failed = false;
  last_.system_error = 0;
}
