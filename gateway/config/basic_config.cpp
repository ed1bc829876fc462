// CBasicConfig: a load from a reader's events, and the errors it collects
// with their line and include notes.
#include "gateway/config/basic_config.h"

#include "gateway/core/strings.h"

// Defaults go in first so that the reader's events overwrite them, and Check then sees the
// finished values. A reader result of 0 still becomes -2 if a hook or Check recorded an error.
int CBasicConfig::Load(CBasicReader& reader) {
  SetDefaults();
  reader_ = &reader;
  const int result = reader.Read(*this);
  if (result == -1) return -1;
  Check();
  return errors_.empty() ? result : -2;
}

void CBasicConfig::OnSection(const std::string& name) { section_ = name; }

// A key outside a section is recorded as an error yet still stored, so reading goes on.
void CBasicConfig::OnKey(const std::string& key, const std::string& value) {
  if (section_.empty()) AddError(FormatString("key %s belongs to no section", key.c_str()));
  key_ = key;
  value_ = value;
}

void CBasicConfig::AddError(const std::string& message) {
  const int line = reader_ ? reader_->LineNumber() : 0;
  errors_.push_back(FormatString("%sConfig error in line %d: %s", include_prefix_.c_str(), line, message.c_str()));
}

// File and line must be taken before reader_ moves to the nested reader. Appending keeps the outer
// notes when includes nest.
void CBasicConfig::IncludeNote(CBasicReader& nested, std::string& saved_prefix) {
  saved_prefix = include_prefix_;
  const std::string file = reader_ ? reader_->FileName() : std::string();
  const int line = reader_ ? reader_->LineNumber() : 0;
  include_prefix_ += FormatString("include at file: %s line: %d \n\t\t", file.c_str(), line);
  reader_ = &nested;
}

void CBasicConfig::EndInclude(CBasicReader& reader, const std::string& saved_prefix) {
  reader_ = &reader;
  include_prefix_ = saved_prefix;
}
