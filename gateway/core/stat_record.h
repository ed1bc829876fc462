#pragma once
// The per-message statistics record: what the analysis of one envelope
// reports to the statistics sink (AVStatistics). The sink itself formats and
// delivers it.
#include <cstdint>
#include <string>
#include <vector>

// Verdict codes of the record.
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

class CStatRecord {
 public:
  void Reset();
  // Blanks, tabs, CR and LF are trimmed from both ends.
  void AddRecipient(const std::string& address);
  void AddName(const std::string& name);
  // Splits at ",", skips empty parts and trims each of the others.
  void AddNames(const std::string& list);
  void AddVerdict(int code) { verdicts.push_back(code); }

  std::string client_address;
  std::string sender;
  std::string message_id;
  std::vector<std::string> recipients;
  uint32_t size = 0;
  std::vector<std::string> names;
  std::vector<int> verdicts;
};
