// TransactionComponent: one parent description entry of an update with the
// file operations of its entries, applied and undone as one unit.
#pragma once

#include <memory>
#include <vector>

#include "updater/model/update_info.h"
#include "updater/model/update_variable.h"
#include "updater/transfer/changed_file.h"
#include "updater/transaction/file_transaction.h"

struct TransactionComponent {
  std::unique_ptr<FileTransaction> transaction;
  UpdateInfo::FileInfo parent;  // default for the first component (entries without parent)
  // One per operation added, in order; ChangeStatus holds the operation type.
  std::vector<ChangedFile> files;
  // The UpdateSettings variables applied once the component succeeded.
  std::vector<UpdateVariable> variables;
};
