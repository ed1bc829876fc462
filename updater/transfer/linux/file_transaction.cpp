// TransformFile: builds a new version from the installed old one and a
// downloaded difference with the configured diff utility, and accepts the
// result only with the size and signature its entry gives.
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "updater/model/local_file.h"
#include "updater/transfer/file_transaction.h"
#include "updater/transfer/file_transaction_log.h"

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

  const STRING& program = transaction.diffUtilPath;
  const size_t slash = program.rfind('/');
  const std::vector<STRING> args{slash == std::string::npos ? program : STRING(program.substr(slash + 1)), oldFile,
                                 diffFile, result};
  const std::vector<STRING> environment;
  // A result left from an earlier try must not pass for this run's.
  ::unlink(result.c_str());
  if (!LocalFile(program, log).ExecuteAndWait(transaction.callbacks, &args, &environment)) {
    note("Failed to perform diff transformation of '%s'", installed.c_str());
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
  if (transaction.verifier == nullptr || transaction.verifier->GetFileSignature(result.c_str(), &text) != 0 ||
      text == nullptr) {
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
