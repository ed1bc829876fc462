#include "gateway/core/stat_record.h"

#include "gateway/core/strings.h"

void CStatRecord::Reset() { *this = CStatRecord(); }

void CStatRecord::AddRecipient(const std::string& address) { recipients.push_back(Trimmed(address)); }

void CStatRecord::AddName(const std::string& name) { names.push_back(Trimmed(name)); }

void CStatRecord::AddNames(const std::string& list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) AddName(list.substr(start, end - start));
    start = end + 1;
  }
}
