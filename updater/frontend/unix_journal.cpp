// The journal's lines.
#include "updater/frontend/unix_journal.h"

#include <cstdio>

#include "updater/frontend/report_log.h"
#include "updater/frontend/run_state.h"
#include "updater/frontend/updater_config.h"
#include "updater/model/value_checks.h"
#include "updater/transaction/journal_events.h"
#include "updater/transfer/source_url.h"

namespace {

// Turns the engine's journal events into report-log lines. Each Publish method compares the event
// name with those it knows and writes a readable line; an event it does not know is written raw,
// with its name and parameters, at error level, so nothing published is lost while there is a log.
// Error events take a second path: FindError looks the code up in a fixed table and Fill puts the
// named object into the row's text. PublishString alone also prints to the console, and does so
// before it looks at the log.
constexpr const char* kUnit = "unix_journal";

// One known error: its code, the log level its line gets and its text.
struct ErrorRow {
  int code;
  int level;
  const char* text;
  // Must agree with the text: Fill relies on it to know that a "%s" is there to replace.
  bool namesObject;  // the text holds one "%s" for the named object
};

// The codes have gaps (110, 111, 125, 126 and 154, for example); a code without a row is still
// logged, as a raw "Published" line. Level 1 is used throughout except for 138, which has 3. A new
// row needs namesObject set to true exactly when its text holds "%s".
constexpr ErrorRow kJournalErrorTable[] = {
    {103, 1, "Download error:'%s'", true},
    {104, 1, "Error setting network module timeout", false},
    {105, 1, "Error setting proxy params for network module", false},
    {106, 1, "Failed to build download lists", false},
    {107, 1, "Failed to build mirror", false},
    {108, 1, "Failed to clear reserve dir", false},
    {109, 1, "Failed to create dir %s", true},
    {112, 1, "Failed to download files", false},
    {113, 1, "Failed to get product configuration", false},
    {114, 1, "Failed to get reserved files list", false},
    {115, 1, "Failed to get sites information", false},
    {116, 1, "Failed to get updater configuration", false},
    {117, 1, "Failed to initialize network module", false},
    {118, 1, "Failed to obtain product configuration", false},
    {119, 1, "Failed to obtain self configuration", false},
    {120, 1, "Failed to obtain system configuration", false},
    {121, 1, "Failed to obtain a list of installed products", false},
    {122, 1, "Failed to parse current description file that goes with rollback", false},
    {123, 1, "Failed to parse reserved update description file", false},
    {124, 1, "Failed to set network module authorization parameters", false},
    {127, 1, "List of URLS Exhausted", false},
    {128, 1, "Unable to find this product ID; searching for installed products", false},
    {129, 1, "No products installed; giving up", false},
    {130, 1, "No product with this ID installed", false},
    {131, 1, "Unable to find reserved update description file; giving up", false},
    {132, 1, "Product is configured as not updatable", false},
    {133, 1, "Reserved files are inconsistent with reserved update description file", false},
    {134, 1, "Reserved update description file is newer or the same as current; giving up", false},
    {135, 1, "Unable to stop product components", false},
    {136, 1, "Updating cancelled", false},
    {137, 1, "Update description file error", false},
    {138, 3, "Update description file is the same as current", false},
    {139, 1, "Writing to product dir failed", false},
    {140, 1, "Writing to reserve dir failed", false},
    {141, 1, "Wrong file signature:'%s'", true},
    {142, 1, "Wrong signature of update description file; giving up", false},
    {143, 1, "Server resource is locked", false},
    {144, 1, "No such file on server:'%s'", true},
    {145, 1, "Fatal, downloaded file does not fit its description (wrong size)", false},
    {146, 1, "Operation timeout", false},
    {147, 1, "Dialup not restored", false},
    {148, 1, "Failed to apply patch", false},
    {149, 1, "Failed to restart component", false},
    {150, 1, "Failed to perform atomic file remove:'%s'", true},
    {151, 1, "Failed to perform atomic file replace:'%s'", true},
    {152, 1, "Failed to perform atomic file add:'%s'", true},
    {153, 1, "Failed to perform atomic file transform:'%s'", true},
    {155, 1, "Proxy authorization failed", false},
};

// Gives a pointer into the constant table, which stays valid for the whole run, or null for an
// unknown code, which callers must check.
const ErrorRow* FindError(int code) {
  for (const ErrorRow& row : kJournalErrorTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// The texts are fixed, but each goes through "%s" all the same: a row's
// "%s" is filled here, so no text ever serves as a format. Without an
// object the text ends before it ("No such file on server").
std::string Fill(const ErrorRow& row, const std::string& object) {
  std::string text = row.text;
  if (!row.namesObject) return text;
  // Found in every row that names an object. In a row flagged true without a "%s" this would be
  // npos, and both replace and resize below would throw.
  const size_t at = text.find("%s");
  // The 2 is the length of "%s". A percent sign inside the object stays plain text, since the
  // result is only ever an argument to a "%s" format.
  if (!object.empty()) return text.replace(at, 2, object);
  // Cuts off the "%s" and what follows; the loop then drops the quote, colon and blanks left at
  // the end. For code 103, "Download error:'%s'" is cut to "Download error:'" and ends as
  // "Download error".
  text.resize(at);
  while (!text.empty() && (text.back() == ' ' || text.back() == ':' || text.back() == '\'')) text.pop_back();
  return text;
}

// Read afresh for each line, so the line names the product that is current at that moment. The
// pointer goes into the stored NAME and must not be kept past a change of it.
const char* ProductName() { return FrontEnd().CurrentProduct.NAME.c_str(); }

}  // namespace

// Names and values come from descriptions and servers: a line break in one
// would forge report lines, so every one goes through Printable, which shows
// control characters as "?".

void Unix_Journal::PublishEvent(const STRING& event) {
  if (log_ == nullptr) return;
  if (event == kEventUpdateStarted) {
    log_->Write(kUnit, kLevelInfo, "Start update for '%s'", ProductName());
  } else if (event == kEventRetranslationStart) {
    log_->Write(kUnit, kLevelInfo, "Start retranslation for '%s'", ProductName());
  } else if (event == kEventRollbackStart) {
    log_->Write(kUnit, kLevelInfo, "Start rollback for '%s'", ProductName());
  } else if (event == kEventNothingToUpdate) {
    log_->Write(kUnit, kLevelInfo, "Nothing to update");
  } else {
    // An unknown event has no parameters here, so its name is all there is to show.
    log_->Write(kUnit, kLevelError, "Published: ev_type = '%s'", Printable(event).c_str());
  }
}

void Unix_Journal::PublishResult(const STRING& event, const STRING& key, bool value) {
  if (log_ == nullptr) return;
  const char* result = value ? "completed successfuly" : "failed";
  if (event == kEventUpdateDone) {
    log_->Write(kUnit, kLevelInfo, "Update '%s' %s", ProductName(), result);
  } else if (event == kEventRetranslationDone) {
    log_->Write(kUnit, kLevelInfo, "Retranslation '%s' %s", ProductName(), result);
  } else if (event == kEventRollbackDone) {
    log_->Write(kUnit, kLevelInfo, "Rollback '%s' %s", ProductName(), result);
  } else {
    // The flag is passed as an int because the format expects one for "%i": true shows as 1, false
    // as 0.
    log_->Write(kUnit, kLevelError, "Published: ev_type = '%s'\n\tParams: '%s' = %i", Printable(event).c_str(),
                Printable(key).c_str(), value ? 1 : 0);
  }
}

void Unix_Journal::PublishString(const STRING& event, const STRING& key, const STRING& value) {
  // Events whose single value fits a fixed sentence. Each format must hold exactly one "%s", as
  // the loop below passes exactly one argument. A new event of this kind needs only a row here.
  static const struct {
    const char* event;
    int level;
    const char* format;
  } kLines[] = {
      {kEventUpdateSource, kLevelInfo, "Update source '%s'"},
      {"UPD_Connect", kLevelAll, "Connect to '%s'"},
      {kEventDownloading, kLevelAll, "Downloading file '%s'"},
      {kEventFileCopied, kLevelAll, "File '%s' downloaded"},
      {kEventFileRemoved, kLevelAll, "File '%s' removed"},
      {kEventFileReplaced, kLevelAll, "File '%s' replaced"},
      {kEventFileTransformed, kLevelAll, "File '%s' transformed"},
      {kEventFileRolledBack, kLevelAll, "File '%s' restored"},
      {kEventComponentRolledBack, kLevelError, "Update of '%s' failed and was rolled back"},
      {kEventFileAdded, kLevelAll, "File '%s' added"},
  };
  // A source address may hold a user and password: they are never shown.
  const STRING shown = event == kEventUpdateSource ? STRING(UrlForDisplay(Printable(value))) : Printable(value);
  // Stands before the null check on purpose of order: the source is shown on the console even when
  // there is no log, unless KeepSilent is set.
  if (event == kEventUpdateSource && !Configuration().KeepSilent) {
    std::printf("Trying to update from '%s'\n", shown.c_str());
    // Pushes the line out at once; with stdout going to a pipe or file it would otherwise wait in
    // the buffer.
    std::fflush(stdout);
  }
  if (log_ == nullptr) return;
  for (const auto& line : kLines) {
    if (event == line.event) {
      log_->Write(kUnit, line.level, line.format, shown.c_str());
      return;
    }
  }
  // Shows the value without UrlForDisplay. A source address does not get this far because
  // kEventUpdateSource has a row in kLines; that row must stay for this to hold.
  log_->Write(kUnit, kLevelError, "Published: ev_type = '%s'\n\tParams: '%s' = '%s'", Printable(event).c_str(),
              Printable(key).c_str(), Printable(value).c_str());
}

// No event with two text values has a sentence of its own, so each one is written raw.
void Unix_Journal::PublishStrings(const STRING& event, const STRING& key1, const STRING& value1, const STRING& key2,
                                  const STRING& value2) {
  if (log_ == nullptr) return;
  log_->Write(kUnit, kLevelError, "Published: ev_type = '%s' \tParams: '%s' = '%s', '%s' = '%s'",
              Printable(event).c_str(), Printable(key1).c_str(), Printable(value1).c_str(), Printable(key2).c_str(),
              Printable(value2).c_str());
}

void Unix_Journal::PublishInt(const STRING& event, const STRING& key, int value) {
  if (log_ == nullptr) return;
  if (event == kEventUpdateVersion) {
    log_->Write(kUnit, kLevelAll, "version: %i", value);
    return;
  }
  // An error without an object: Fill gets an empty string, so code 141 reads "Wrong file
  // signature". A code missing from the table, such as 110, falls through to the raw line below.
  if (event == kEventError) {
    if (const ErrorRow* row = FindError(value)) {
      log_->Write(kUnit, row->level, "%s", Fill(*row, std::string()).c_str());
      return;
    }
  }
  log_->Write(kUnit, kLevelError, "Published: ev_type = '%s'\n\tParams: '%s' = %i", Printable(event).c_str(),
              Printable(key).c_str(), value);
}

void Unix_Journal::PublishIntString(const STRING& event, const STRING& key1, int value1, const STRING& key2,
                                    const STRING& value2) {
  if (log_ == nullptr) return;
  if (event == kEventError) {
    if (const ErrorRow* row = FindError(value1)) {
      // The object is made printable before it enters the text. With value2 "a.zip", code 144
      // gives "No such file on server:'a.zip'"; code 112 has no place for a name, so its text is
      // written alone and value2 is dropped.
      log_->Write(kUnit, row->level, "%s", Fill(*row, Printable(value2)).c_str());
      return;
    }
  }
  log_->Write(kUnit, kLevelError, "Published: ev_type = '%s'\n\tParams: '%s' = '%i' Params2: '%s' = '%s'",
              Printable(event).c_str(), Printable(key1).c_str(), value1, Printable(key2).c_str(),
              Printable(value2).c_str());
}
