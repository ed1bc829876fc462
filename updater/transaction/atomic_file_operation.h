// AtomicFileOperation: one file operation of a file transaction.
#pragma once

#include "updater/model/update_info.h"
#include "updater/model/string.h"

enum AtomicOperationType : int {
  kOperationRemove = 1,
  kOperationReplace = 2,
  kOperationAdd = 3,
  kOperationTransform = 4,  // builds the new version in sourceDir; a replace or add installs it
};

struct AtomicFileOperation {
  int type = 0;                   // AtomicOperationType; 0 in a default record
  STRING name;                    // a plain file name
  STRING targetDir;               // folder of the installed file; ends with "/"
  STRING sourceDir;               // folder of the new version; ends with "/"
  STRING reserveDir;              // folder of the reserve copy; ends with "/"
  UpdateInfo::FileInfo fileInfo;  // transforms: the entry of the new version
  int diffIndex = 0;              // transforms: index into fileInfo's Difference list
  // The signature text the new version of a replace or add must carry; empty
  // when the caller gave no entry, or one without a signature.
  STRING expectedSign;
};
