// TransformFile: builds a new version from the installed old one and a
// downloaded difference with the configured diff utility, and accepts the
// result only with the size and signature its entry gives. The difference
// must carry the signature its entry names; the utility gets it without the
// signature lines, and runs bounded in what it may write and how long.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "common/file_writer.h"
#include "common/unique_fd.h"
#include "updater/model/local_file.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/file_transaction.h"
#include "updater/transaction/file_transaction_log.h"

namespace {

// Bounds of the diff utility: what it writes may exceed the announced size
// of the result by this margin, and it may use this much processor time
// (the time it may run is the transaction's).
constexpr unsigned long long kResultMargin = 65536;
constexpr unsigned kDiffCpuSeconds = 300;

// A file the utility reads, made in a private temporary file in the
// download folder: the difference without its signature lines, or a copy
// of the installed old file. The utility never opens a file of the product
// folders, which another user may write: a FIFO put there would hold it
// (and the run) until its time ran out. Removed when this goes.
class UtilityInput {
 public:
  UtilityInput(const STRING& folder, const std::function<bool(FileWriter&)>& write) {
    const UniqueFd dir = OpenFolder(folder);
    std::string name;
    FileWriter file(dir.ok() ? CreateTemporaryIn(dir.get(), kInstallTemporaryPrefix, &name) : UniqueFd());
    if (!file.is_open()) return;
    path_ = folder + name;
    if (!write(file) || !file.Close()) {
      ::unlinkat(dir.get(), name.c_str(), 0);
      path_.clear();
    }
  }
  UtilityInput(const UtilityInput&) = delete;
  UtilityInput& operator=(const UtilityInput&) = delete;
  ~UtilityInput() {
    if (!path_.empty()) UnlinkNoFollow(path_);
  }
  const STRING& Path() const { return path_; }

 private:
  STRING path_;
};

}  // namespace

int TransformFile(FileTransaction& transaction, const AtomicFileOperation& operation) {
  Log* log = transaction.log;
  auto note = [log](const char* format, const char* text) {
    if (log != nullptr) log->Write(kTransformUnit, kLogDiagnostic, format, text);
  };
  const UpdateInfo::FileInfo& info = operation.fileInfo;
  const DifferenceInfo& difference = info.Difference[static_cast<size_t>(operation.diffIndex)];
  const STRING& from = difference.FromFile.Filename;
  const STRING oldFile = operation.targetDir + (from.empty() ? operation.name : from);
  const STRING diffFile = operation.sourceDir + difference.DiffFile.Filename;
  const STRING result = operation.sourceDir + operation.name;
  const STRING installed = operation.targetDir + operation.name;

  // The difference is checked before anything runs on it: only a signed
  // difference with the signature its entry names is applied.
  std::string content;
  std::string sign;
  if (difference.DiffFile.FileSign.empty() || transaction.verifier == nullptr ||
      transaction.verifier->ReadSignedFile(diffFile.c_str(), &content, &sign) != 0 ||
      sign != difference.DiffFile.FileSign) {
    if (log != nullptr)
      log->Write(kTransformUnit, kLogError, "Wrong signature of difference file (%s)", diffFile.c_str());
    return 1;
  }
  const UtilityInput payload(operation.sourceDir, [&content](FileWriter& file) { return file.Write(content); });
  // The old file is taken once, without following a link or waiting
  // (no_follow.h); the utility gets that copy.
  const UniqueFd old = OpenNoFollow(oldFile, O_RDONLY);
  if (!old.ok()) transaction.NoteRefused(oldFile);
  const UtilityInput base(operation.sourceDir,
                          [&old](FileWriter& file) { return old.ok() && file.CopyFrom(old.get()) >= 0; });
  if (payload.Path().empty() || base.Path().empty()) {
    note("Failed to perform diff transformation of '%s'", installed.c_str());
    return 1;
  }

  const STRING& program = transaction.diffUtilPath;
  const size_t slash = program.rfind('/');
  const std::vector<STRING> args{slash == std::string::npos ? program : STRING(program.substr(slash + 1)), base.Path(),
                                 payload.Path(), result};
  const std::vector<STRING> environment;
  ChildLimits limits;
  limits.fileBytes = static_cast<unsigned long long>(std::max(info.FileSize, 0)) + kResultMargin;
  limits.cpuSeconds = kDiffCpuSeconds;
  limits.wallSeconds = transaction.diffSeconds_;
  // A result left from an earlier try must not pass for this run's.
  UnlinkNoFollow(result);
  if (!LocalFile(program, log).ExecuteAndWait(transaction.callbacks, &args, &environment, limits)) {
    note("Failed to perform diff transformation of '%s'", installed.c_str());
    UnlinkNoFollow(result);
    return 1;
  }
  LocalFile output(result, log);
  if (!output.Exists()) {
    note("%s", "Resulting transformation file does not exist");
    return 1;
  }
  if (static_cast<long long>(output.GetSize()) != info.FileSize) {
    note("%s", "Got wrong file size after filetransformation");
    return 1;
  }
  // A result without a signature to compare with is never taken as good:
  // the caller fetches the whole file instead.
  if (info.FileSign.empty()) {
    note("%s", ("No signature to check the transformation result (" + result + ") against").c_str());
    return 1;
  }
  char* text = nullptr;
  if (transaction.verifier->GetFileSignature(result.c_str(), &text) != 0 || text == nullptr) {
    ::free(text);
    note("%s", ("Failed to get file signature for file (" + result + ")").c_str());
    return 1;
  }
  const bool same = info.FileSign == text;
  ::free(text);
  if (!same) {
    note("%s", ("Wrong signature for file (" + result + ")").c_str());
    return 1;
  }
  return 0;
}
