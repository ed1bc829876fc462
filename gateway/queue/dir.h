#pragma once
// A folder path with the few file operations the daemon needs. The object
// holds nothing but the path; every call goes to the file system at once.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class CDir {
 public:
  CDir() = default;
  explicit CDir(std::string path) : path_(std::move(path)) {}
  CDir(const CDir&) = default;
  CDir& operator=(const CDir&) = default;
  virtual ~CDir() = default;

  virtual void SetPath(const std::string& path);
  virtual bool Exists();
  virtual bool Access(const std::string& path);
  virtual std::string GetPath() const;
  // The path becomes path/name even when mkdir fails; the result says whether
  // the new path exists.
  virtual bool CreateSubdir(const std::string& name);
  virtual bool EnterSubdir(const std::string& name);
  virtual bool Parent();
  virtual bool Remove();
  virtual std::string FilePath(const std::string& name) const;
  virtual bool FileExists(const std::string& name);
  // True when path/name is absent afterwards.
  virtual bool RemoveFile(const std::string& name);
  virtual bool Unlink(const std::string& full_path);
  // Appends the entries whose first character passes the pattern's first
  // character ("*" stands for the working states esToCheck to esSending), at most
  // `maximum` of them (0: no limit), as bare names or full paths. An
  // unreadable folder leaves the list unchanged. No order is promised.
  virtual void List(const std::string& pattern, size_t maximum, std::vector<std::string>& list, bool full_path);
  // Calls `visit` with each entry that passes the pattern as List does, in
  // the folder's own order, until it returns false. True when the folder was
  // read to its end.
  bool Visit(const std::string& pattern, const std::function<bool(const std::string& name)>& visit);

 private:
  std::string path_;
};
