#pragma once
// The configuration base: a reader turns a file into section and key events,
// a configuration object interprets them and collects every problem it finds.
// A load never stops at the first problem; it fails as a whole at its end.
#include <string>
#include <vector>

class CBasicConfig;

// A source of configuration lines.
class CBasicReader {
 public:
  virtual ~CBasicReader() = default;
  // Feeds the whole source into the object's hooks: 0, -1 (cannot open) or -2.
  virtual int Read(CBasicConfig& config) = 0;
  virtual int LineNumber() const = 0;
  virtual std::string FileName() const = 0;
};

// Base of every configuration object. Loaded once: a reload makes a new object.
class CBasicConfig {
 public:
  CBasicConfig() = default;
  CBasicConfig(const CBasicConfig&) = delete;
  CBasicConfig& operator=(const CBasicConfig&) = delete;
  virtual ~CBasicConfig() = default;

  virtual void SetDefaults() = 0;
  // -1: the file cannot be opened (final checks skipped); -2: errors were
  // recorded; 0: success. Exceptions thrown by hooks pass through.
  virtual int Load(CBasicReader& reader);
  virtual void Check() = 0;
  virtual void OnSection(const std::string& name);
  virtual void OnKey(const std::string& key, const std::string& value);
  // Records "<include prefix>Config error in line <n>: <message>".
  virtual void AddError(const std::string& message);
  // Enters an included file: errors now carry its line numbers behind a note
  // telling where it was included.
  virtual void IncludeNote(CBasicReader& nested, std::string& saved_prefix);
  virtual void EndInclude(CBasicReader& reader, const std::string& saved_prefix);
  virtual const std::vector<std::string>& GetErrors() const { return errors_; }

 protected:
  const std::string& CurrentSection() const { return section_; }
  const std::string& CurrentKey() const { return key_; }

 private:
  std::string include_prefix_;
  std::string section_;
  std::string key_;
  std::string value_;
  std::vector<std::string> errors_;
  CBasicReader* reader_ = nullptr;  // not owned
};
