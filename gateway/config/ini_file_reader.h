#pragma once
// Reader of INI-style configuration files: comments, "[section]" headers,
// "key=value" lines, "!include" lines and values taken from list files
// ("file:name" expands into one value per line of the named file).
#include <string>

#include "gateway/config/basic_config.h"

class CIniFileReader : public CBasicReader {
 public:
  // An include chain deeper than this is refused like a file that cannot be
  // opened, so a file that includes itself cannot recurse without end.
  static constexpr int kMaxIncludeDepth = 16;

  explicit CIniFileReader(std::string file_name) : CIniFileReader(std::move(file_name), 0) {}

  int Read(CBasicConfig& config) override;
  int LineNumber() const override { return line_number_; }
  std::string FileName() const override { return file_name_; }

 private:
  CIniFileReader(std::string file_name, int depth) : file_name_(std::move(file_name)), depth_(depth) {}

  // 0: go on with the next line; -2: reading stops.
  int Include(CBasicConfig& config, const std::string& line);
  // True when the value named a list file whose lines were passed on.
  bool ExpandFileValue(CBasicConfig& config, const std::string& key, const std::string& value);

  int line_number_ = 0;
  std::string file_name_;
  int depth_;
};
