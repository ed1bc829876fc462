// CIniFileReader: sections, keys, "!include" lines and list files of an
// INI-style configuration file.
#include "gateway/config/ini_file_reader.h"

#include <strings.h>

#include "common/file_read.h"
#include "gateway/core/strings.h"

namespace {

// Turns an INI-style text file into calls on a CBasicConfig: OnSection for a header, OnKey for a
// key and value, AddError for a line that is neither. Read takes the lines in order and hands an
// include line to Include, which runs a nested reader on the same config, so the keys of the
// included file arrive at that point. ExpandFileValue may turn one key into several OnKey calls. A
// failed include ends the reading at each outer level, while a bad line or list file is reported
// and reading goes on.
constexpr const char* kLineEndBlanks = " \t\r\n";

std::string TrimRight(const std::string& s) {
  const auto last = s.find_last_not_of(kLineEndBlanks);
  return last == std::string::npos ? std::string() : s.substr(0, last + 1);
}

bool IsIncludeLine(const std::string& line) {
  // A bare "!include" of 8 characters is no include line; it falls through to the key=value check
  // and is reported there.
  return line.size() > 8 && line[0] == '!' && strncasecmp(line.c_str(), "!include", 8) == 0;
}

// A folder, a FIFO or a device is refused like a missing file: links are
// followed, as the administrator laid them, to a regular file only.
bool OpenForReading(const std::string& name, InputFile& in) { return !name.empty() && in.OpenGiven(name); }

bool IsSkippedLine(const std::string& line) {
  if (line.empty()) return true;
  const char c = line[0];
  return c == '#' || c == ';' || c == '\r' || c == '\n';
}

}  // namespace

int CIniFileReader::Read(CBasicConfig& config) {
  line_number_ = 0;
  // The outermost file has depth 0, so depths 0 to 16 are read and a file that includes itself is
  // refused at 17.
  if (depth_ > kMaxIncludeDepth) return -1;
  InputFile in;
  if (!OpenForReading(file_name_, in)) return -1;

  std::string line;
  while (std::getline(in, line)) {
    ++line_number_;
    if (IsIncludeLine(line)) {
      if (Include(config, line) != 0) return -2;
      continue;
    }
    if (IsSkippedLine(line)) continue;

    if (line[0] == '[') {
      const auto close = line.find(']');
      if (close != std::string::npos) {
        config.OnSection(line.substr(1, close - 1));
        continue;
      }
    }

    const auto equals = line.find('=');
    if (equals == std::string::npos || equals == 0) {
      config.AddError("not a key=value pair");
      continue;
    }
    // A key made only of blanks is passed on unchanged.
    std::string key = line.substr(0, equals);
    if (key.find_first_not_of(kLineEndBlanks) != std::string::npos) key = TrimRight(key);
    const std::string value = TrimRight(line.substr(equals + 1));

    if (!ExpandFileValue(config, key, value)) config.OnKey(key, value);
  }
  return 0;
}

int CIniFileReader::Include(CBasicConfig& config, const std::string& line) {
  std::string name = Trimmed(line.substr(8));
  if (!name.empty() && name.front() == '"' && name.back() == '"') {
    name = name.size() >= 2 ? name.substr(1, name.size() - 2) : std::string();
  }
  if (name.empty()) {
    config.AddError("Include file name empty");
    return -2;
  }

  CIniFileReader nested(name, depth_ + 1);
  std::string saved_prefix;
  config.IncludeNote(nested, saved_prefix);
  const int result = nested.Read(config);
  if (result == 0) {
    config.EndInclude(*this, saved_prefix);
    return 0;
  }
  config.AddError("Can not open include file: " + name);
  config.EndInclude(*this, saved_prefix);
  return -2;
}

bool CIniFileReader::ExpandFileValue(CBasicConfig& config, const std::string& key, const std::string& value) {
  const char* found = StrCaseStr(value.c_str(), "file:");
  if (!found) return false;
  // For "a file:x.txt b", at is 2, prefix is "a ", name is "x.txt" and suffix is " b".
  const size_t at = static_cast<size_t>(found - value.c_str());
  const std::string prefix = value.substr(0, at);
  const std::string rest = value.substr(at + 5);
  const auto blank = rest.find(' ');
  const std::string name = blank == std::string::npos ? rest : rest.substr(0, blank);
  const std::string suffix = blank == std::string::npos ? std::string() : rest.substr(blank);

  if (name.empty()) config.AddError("Invalid file name.");
  InputFile list;
  if (!OpenForReading(name, list)) {
    config.AddError("Invalid file name:" + name);
    // Read then passes the raw value to OnKey, so the key still arrives.
    return false;
  }
  std::string line;
  while (std::getline(list, line)) config.OnKey(key, prefix + line + suffix);
  // An empty list file yields no OnKey call, yet true keeps Read from passing the raw value.
  return true;
}
