// Console messages and the table of default answers.
#include "updater/frontend/console_callbacks.h"

#include <time.h>

#include <cstdio>

#include "updater/frontend/report_log.h"
#include "updater/frontend/run_state.h"
#include "updater/transfer/request_answer.h"

namespace {

// Prints the engine's stage messages on the console and answers its questions without asking
// anybody. OnMessage passes stage messages to ShowMessage, which finds their text by code;
// OnRequest leads to HandleRequest, which first checks for a termination signal or a passed
// deadline and only then turns a default from the request table into an answer the engine knows.
// The deadline and the pause flag are file-wide state without locking, shared by all callers in
// the process. SilentMode mutes the console output, but not the answers.
struct MessageRow {
  int code;
  bool shown;
  const char* text;
};

// A code without a row is reported as unknown on stderr, so a message that should stay quiet needs
// a row with shown set to false, as 29 and 62 have.
constexpr MessageRow kMessageTable[] = {
    {1, true, "Creating a list of files to download"},
    {2, true, "Creating a list of files to remove"},
    {6, true, "Checking reserved files"},
    {7, true, "Checking reserved update description file"},
    {8, true, "Checking update description file integrity"},
    {9, true, "Clearing reserve dir"},
    {10, true, "Comparing update description files"},
    {11, true, "Copying files"},
    {13, true, "Copying update description file"},
    {14, true, "Downloading remote file"},
    {15, true, "Getting product configuration"},
    {16, true, "Getting updater configuration"},
    {17, true, "Making reserve copy of replaced files"},
    {18, true, "Parsing update description file"},
    {19, true, "Reading reserved description file"},
    {20, true, "Removing extra files"},
    {21, true, "Replacing files"},
    {22, true, "Removing files"},
    {23, true, "Rebooting system"},
    {24, true, "Delaying system reboot"},
    {25, true, "Checking lock status"},
    {26, true, "Saving updater settings"},
    {27, true, "Reading list of products"},
    {28, true, "Getting generic settings"},
    {29, false, "Waiting user input"},
    {30, true, "Stopping product components"},
    {31, true, "Restarting product components"},
    {32, true, "Updating all products"},
    {33, true, "Checking product settings"},
    {34, true, "Initializing"},
    {35, true, "Applying patch"},
    {36, true, "Locking directory"},
    {37, true, "Unlocking directory"},
    {38, true, "Waiting dialup to restore"},
    {39, true, "Delaying operation"},
    {40, true, "Exiting\n"},
    {41, true, "List of URLS Exhausted"},
    {42, true, "Current version is newer"},
    {43, true, "Current version is the same"},
    {44, true, "Nothing to update"},
    {45, true, "File operation failed"},
    {46, true, "Local filesystem operations failed"},
    {47, true, "Product integrity broken"},
    {49, true, "Can't rollback"},
    {50, true, "Can't rollback to a more recent version"},
    {51, true, "Inconsistent reserved files"},
    {52, true, "Harrowdesk request failure"},
    {54, true, "No such product installed"},
    {55, true, "Product can't be updated"},
    {56, true, "Internal error"},
    {57, true, "Network module error"},
    {58, true, "Wrong signature"},
    {59, true, "Invalid update description file"},
    {60, true, "Download failure"},
    {61, true, "Cancelled"},
    {62, false, "Done"},
};

// The console's own answer codes; they never reach the engine.
enum AnswerCode : int {
  kAnswerEnd = 180,
  kAnswerYes = 181,
  kAnswerOk = 182,
  kAnswerCancelChoice = 184,
  kAnswerPauseChoice = 185,
  kAnswerCodeChoice = 186,
  kAnswerBaseChoice = 187,
  kAnswerAllChoice = 188,
  kAnswerNo = 189,
};

struct RequestRow {
  int request;
  int defaultAnswer;
};

// Default answers by request (prompts and allowed lists are for an
// interactive console, which no setting enables).
constexpr RequestRow kRequestTable[] = {
    {kRequestStartUpdate, kAnswerYes},
    {kRequestUpdatedPressKey, kAnswerOk},
    {kRequestRetryReserveWrite, kAnswerNo},
    {kRequestRestartSystem, kAnswerNo},
    {kRequestApplyRestartPatch, kAnswerNo},
    {kRequestRollbackKinds, kAnswerAllChoice},
    {kRequestContinueDownload, kAnswerYes},
    {kRequestDialupWait, kAnswerEnd},
    {kRequestDialupDropped, kAnswerNo},
    {kRequestCancelOperation, kAnswerYes},
    {kRequestComponentStopped, kAnswerYes},
    {kRequestComponentRestarted, kAnswerYes},
    {172, kAnswerYes},
};

// Set by a "pause" answer to kRequestContinueDownload; the next one resumes.
bool DownloadPaused = false;

// A request without a row gets kAnswerEnd, which HandleRequest takes neither as a yes nor as a
// cancel.
int DefaultAnswer(int request) {
  for (const RequestRow& row : kRequestTable) {
    if (row.request == request) return row.defaultAnswer;
  }
  return kAnswerEnd;
}

// Sleeps 1,000,000 ns, which is one millisecond, so that a caller repeating its question in a loop
// does not spin. A signal may end the sleep early; the rest is not made up.
void ShortPause() {
  struct timespec wait = {0, 1000000};
  nanosleep(&wait, nullptr);
}

// Times are from the monotonic clock. started means that start is valid, armed that end is valid
// too, and passed that the expiry was seen and logged; it stays set until a new deadline is given.
struct RunDeadline {
  int seconds = 0;
  struct timespec start {};
  bool started = false;
  struct timespec end {};
  bool armed = false;
  bool passed = false;
};
RunDeadline TheDeadline;

// After SIGTERM or SIGINT, or past the run's deadline, every question that
// can stop the run does so; the step that asked then finishes or undoes
// what it holds.
bool CancelForTermination(int request, int& answer) {
  // When nothing asks the run to stop, answer is left untouched and the caller goes on to its
  // defaults.
  if (TerminateRequested == 0 && !RunDeadlinePassed()) return false;
  // Each question has its own code for stopping, so the answer depends on the request. The
  // component questions, normally answered 0, become a cancel here.
  switch (request) {
    case kRequestStartUpdate:
      answer = kAnswerGiveUp;
      return true;
    case kRequestContinueDownload:
      answer = kDownloadCancel;
      return true;
    case kRequestDialupWait:
    case kRequestCancelOperation:
    case kRequestComponentStopped:
    case kRequestComponentRestarted:
      answer = kAnswerCancel;
      return true;
    // The remaining requests keep their usual answer even while the run is being stopped.
    default:
      return false;
  }
}

}  // namespace

// The message must not be null. The result is 0 in every case, also for an unknown code.
int ShowMessage(const Message* message) {
  if (FrontEnd().SilentMode) return 0;
  const MessageRow* found = nullptr;
  for (const MessageRow& row : kMessageTable) {
    if (row.code == message->GetCode()) {
      found = &row;
      break;
    }
  }
  if (found == nullptr) {
    std::fprintf(stderr, "Unknown message passed %d\n", message->GetCode());
  } else if (found->shown) {
    std::string line = found->text;
    const std::string& own = message->GetText();
    // The text is cut at its first NUL, so that padding behind a name is not printed; without a
    // NUL, find returns npos and the whole text is kept. Code 14 with the text "a.txt" prints
    // "Downloading remote file a.txt".
    std::string ownText = own.substr(0, own.find('\0'));
    if (!ownText.empty()) line += " " + ownText;
    std::printf("%s\n", line.c_str());
  }
  // Output to a pipe or a file is buffered in blocks; the flush makes each line visible while the
  // run is still working.
  std::fflush(stdout);
  return 0;
}

void MyCallbacks::OnMessage(Message* message) {
  switch (message->GetType()) {
    case kMessageStageStart:
    case kMessageStageEnd:
      ShowMessage(message);
      break;
    // Progress is dropped on purpose here; without this case it would be reported as an unknown
    // type.
    case kMessageProgress:
      break;
    default:
      if (!FrontEnd().SilentMode) std::fprintf(stderr, "Unknown message type passed %d\n", message->GetType());
  }
}

int MyCallbacks::OnRequest(int request) { return HandleRequest(request); }

// Call it early for the time before SetRunDeadline to count as well. A later call moves the start
// but not the end of a deadline already armed.
void StartRunClock() {
  clock_gettime(CLOCK_MONOTONIC, &TheDeadline.start);
  TheDeadline.started = true;
}

// The limit counts from the start of the clock, not from this call: with a start at 100 s and a
// limit of 600, a call at 130 s leaves 570 s. A limit of 0 has passed at once; it does not mean
// unlimited.
void SetRunDeadline(int seconds) {
  if (!TheDeadline.started) StartRunClock();
  TheDeadline.seconds = seconds;
  TheDeadline.end = TheDeadline.start;
  TheDeadline.end.tv_sec += seconds;
  TheDeadline.armed = true;
  TheDeadline.passed = false;
}

// Without an armed deadline the run has no time limit. Once passed, the answer stays true without
// reading the clock again.
bool RunDeadlinePassed() {
  if (!TheDeadline.armed) return false;
  if (TheDeadline.passed) return true;
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds decide only when the seconds are equal; the exact end already counts as passed.
  if (now.tv_sec < TheDeadline.end.tv_sec ||
      (now.tv_sec == TheDeadline.end.tv_sec && now.tv_nsec < TheDeadline.end.tv_nsec))
    return false;
  // Setting this limits the error below to one log line per deadline, however often the question
  // is asked.
  TheDeadline.passed = true;
  log_message(kLevelError, "The run did not end within its deadline of %d seconds (RunDeadline): it stops",
              TheDeadline.seconds);
  return true;
}

int HandleRequest(int request) {
  int answer = 0;
  // Has to come before the defaults, which would otherwise let a run continue that was told to
  // stop.
  if (CancelForTermination(request, answer)) return answer;
  const int preset = DefaultAnswer(request);
  switch (request) {
    case kRequestStartUpdate:
      return preset == kAnswerYes ? kAnswerGoOn : kAnswerGiveUp;
    case kRequestUpdatedPressKey:
    case kRequestComponentStopped:
    case kRequestComponentRestarted:
      return 0;
    // The table's answer is not consulted: a failed reserve write is given up, not retried.
    case kRequestRetryReserveWrite:
      return kAnswerGiveUp;
    case kRequestRestartSystem:
    case kRequestApplyRestartPatch:
      return kAnswerRestartLater;
    case kRequestRollbackKinds:
      return kAnswerRollbackBases;
    case kRequestContinueDownload:
      if (preset == kAnswerCancelChoice) return kDownloadCancel;
      if (preset == kAnswerPauseChoice) {
        DownloadPaused = true;
        return kDownloadPause;
      }
      // The flag is cleared as it is used, so one pause leads to a single resume and later
      // questions go on normally.
      if (DownloadPaused) {
        DownloadPaused = false;
        return kDownloadResume;
      }
      return kDownloadGoOn;
    // The table holds kAnswerEnd for this request, so after the pause the answer is 0: neither
    // back nor cancelled.
    case kRequestDialupWait:
      ShortPause();
      if (preset == kAnswerOk) return kAnswerDialupBack;
      return preset == kAnswerCancelChoice ? kAnswerCancel : 0;
    case kRequestDialupDropped:
      ShortPause();
      if (preset == kAnswerCancelChoice) return kAnswerCancel;
      return preset == kAnswerYes ? kAnswerDialupWaitFor : 0;
    // The table's kAnswerYes yields 0 here; a real cancel comes from CancelForTermination, before
    // this switch is reached.
    case kRequestCancelOperation:
      ShortPause();
      return preset == kAnswerYes ? 0 : 1;
    // A default in the table is not enough for a new request: without a case here it is reported
    // on stderr and answered 0.
    default:
      if (!FrontEnd().SilentMode) std::fprintf(stderr, "Invalid request specified (%d), ignoring it\n", request);
      return 0;
  }
}
