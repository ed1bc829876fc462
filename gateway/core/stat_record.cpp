// CStatRecord: the verdict names and the tab-separated statistics line of
// one processed envelope.
#include "gateway/core/stat_record.h"

#include "gateway/core/clock.h"
#include "gateway/core/strings.h"

namespace {
// Gathers the results for one processed envelope and turns them into a single tab-separated line.
// The Add methods append to the record's lists and trim only the ends of text, so tabs and line
// breaks inside a value stay until FormatStatLine replaces them. The record takes no lock, and
// Reset has to run before an object serves another envelope, or its lists keep growing.
constexpr const char* kVerdictNames[] = {"clean",    "infected",  "suspicious", "cured",   "corrupted",
                                         "filtered", "protected", "error",      "warning", "not_check"};

// A field value from outside: nothing in it may end the field or the line.
std::string FieldText(const std::string& value) {
  std::string text = value;
  for (char& c : text) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

template <typename List, typename Format>
std::string Joined(const List& items, Format format) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += format(item);
  }
  return out;
}
}  // namespace

const char* StatVerdictName(int code) {
  // The test guards the table index: 9 gives "not_check", while -1 or 10 gives "unknown" instead
  // of a read outside the array.
  if (code < kVerdictClean || code > kVerdictNotChecked) return "unknown";
  return kVerdictNames[code];
}

void CStatRecord::Reset() {
  client_address.clear();
  sender.clear();
  message_id.clear();
  recipients.clear();
  size = 0;
  names.clear();
  verdicts.clear();
}

void CStatRecord::AddRecipient(const std::string& address) { recipients.push_back(Trimmed(address)); }

void CStatRecord::AddName(const std::string& name) { names.push_back(Trimmed(name)); }

void CStatRecord::AddNames(const std::string& list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    // The last part has no comma after it, so the end of the list stands in. With "a,,b" the
    // commas are taken at 1, 2 and 4: "a" is added, the empty part skipped, "b" added, and start
    // becomes 5, which ends the loop.
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) AddName(list.substr(start, comma - start));
    start = comma + 1;
  }
}

void CStatRecord::AddVerdict(int code) { verdicts.push_back(code); }

std::string FormatStatLine(const CStatRecord& record) {
  // The time is that of the formatting, not one stored in the record.
  std::string line = std::to_string(static_cast<long long>(NowTime()));
  line += '\t';
  line += std::to_string(record.size);
  line += "\t<" + FieldText(record.sender) + ">\t";
  line += Joined(record.recipients, [](const std::string& r) { return "<" + FieldText(r) + ">"; });
  line += '\t';
  line += Joined(record.verdicts, [](int code) { return std::string(StatVerdictName(code)); });
  line += '\t';
  line += Joined(record.names, FieldText);
  line += '\t' + FieldText(record.client_address);
  line += '\t' + FieldText(record.message_id);
  line += '\n';
  return line;
}
