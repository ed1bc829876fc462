// ChangedFile: a description entry and what a run did to its file.
#pragma once

#include "updater/model/file_info.h"

// What UpdaterTransaction::Run reports, and the lists file keeps as
// "Deleted", "Modified" and "Added". Inside a transaction component the same
// field holds the operation type instead (AtomicFileOperation's type).
enum FileChangeStatus : int {
  kChangeRemoved = 0,
  kChangeModified = 1,  // replaced or transformed
  kChangeAdded = 2,
};

struct ChangedFile {
  UpdateFileInfo Entry;
  int ChangeStatus = kChangeRemoved;
};
