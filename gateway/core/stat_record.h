#pragma once
// The per-message statistics record: what the anti-virus step reports about
// one processed envelope, and the tab-separated line that carries it to a
// statistics sink (stat_writer.h).
#include <cstdint>
#include <string>
#include <vector>

// Verdict codes of a statistics line.
enum StatVerdict : int {
  kVerdictClean = 0,
  kVerdictInfected = 1,
  kVerdictSuspicious = 2,
  kVerdictCured = 3,
  kVerdictCorrupted = 4,
  kVerdictFiltered = 5,
  kVerdictProtected = 6,
  kVerdictError = 7,
  kVerdictWarning = 8,
  kVerdictNotChecked = 9,
};

// The word written for a verdict code; "unknown" outside 0..9 (the daemon
// never passes such codes).
const char* StatVerdictName(int code);

class CStatRecord {
 public:
  // Empties every field.
  void Reset();
  // Appends the address trimmed of blanks, tabs, CR and LF at both ends.
  void AddRecipient(const std::string& address);
  // Appends one name, trimmed the same way.
  void AddName(const std::string& name);
  // Splits the comma-separated list, skips empty parts and appends each
  // part trimmed (a part of blanks alone adds an empty name).
  void AddNames(const std::string& list);
  void AddVerdict(int code);

  std::string client_address;
  std::string sender;
  std::string message_id;
  std::vector<std::string> recipients;
  uint32_t size = 0;
  std::vector<std::string> names;
  std::vector<int> verdicts;
};

// "<time>\t<size>\t<sender>\t<recipients>\t<verdicts>\t<names>\t<client>\t<msgid>\n".
// Values that come from the message (addresses, names, Message-ID) have their
// TAB, CR and LF replaced by blanks, so that one record stays one line of
// eight fields.
std::string FormatStatLine(const CStatRecord& record);
