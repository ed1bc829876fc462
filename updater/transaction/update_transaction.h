// UpdaterTransaction: every file operation of one update run, grouped by
// component (the parent description entry that brought the files; entries
// without parent form the first). Each component runs as its own
// FileTransaction, so a failed one is undone alone while the others apply.
// After a component applied, its UpdateSettings variables and the new
// versions of its code files go to the product configuration, and its files
// are reported as changed.
#pragma once

#include <vector>

#include "updater/model/log.h"
#include "updater/model/product_configuration.h"
#include "updater/model/signature_verifier.h"
#include "updater/model/string.h"
#include "updater/model/update_info.h"
#include "updater/transaction/atomic_file_operation.h"
#include "updater/transfer/callback_interface.h"
#include "updater/transfer/changed_file.h"
#include "updater/transaction/journal_interface.h"
#include "updater/transaction/transaction_component.h"
#include "updater/transfer/updater_settings.h"

class UpdaterTransaction {
 public:
  UpdaterTransaction(ProductConfiguration* productConfiguration, UpdaterSettings* settings, Log* log,
                     JournalInterface* journal, SignatureVerifier* verifier, CallbackInterface* callbacks);
  UpdaterTransaction(const UpdaterTransaction&) = delete;
  UpdaterTransaction& operator=(const UpdaterTransaction&) = delete;
  virtual ~UpdaterTransaction();

  // Components made afterwards run this utility; existing ones keep theirs.
  virtual void SetDiffUtilPath(const STRING& path);
  // Drops every component and starts again with an empty first one holding
  // the description's own variables; the description stays.
  virtual void Reset();
  // 0 every component applied; 1 a component failed and was undone alone
  // (the others applied); 2 a component crashed and the run stopped there.
  // failed is emptied first; changed and descriptions are appended to.
  virtual int Run(bool* cancelled, std::vector<AtomicFileOperation>* failed, std::vector<ChangedFile>* changed,
                  std::vector<UpdateInfo::FileInfo>* descriptions);
  // Builds the new version of every transform of every component
  // (FileTransaction::BuildTransforms); false, with the failed transforms in
  // failed (emptied first), when one fails.
  bool BuildTransforms(std::vector<AtomicFileOperation>* failed);
  // entry is the description entry of the file; false when its parent index
  // lies beyond the description, or when the file transaction refuses it.
  virtual bool AddOperation(int type, const STRING& name, const STRING& targetDir, const STRING& sourceDir,
                            const STRING& reserveDir, UpdateInfo::FileInfo* entry, int diffIndex);
  virtual void SetUpdateInfo(const UpdateInfo& info);
  virtual UpdateInfo& GetUpdateInfo();

  // An operation on a file no entry describes (the update description
  // itself); its entry is made from the file.
  bool AddFileOperation(int type, const STRING& name, const STRING& targetDir, const STRING& sourceDir,
                        const STRING& reserveDir, int updateType);
  // True with no component, or with only the first one and no operation in
  // it.
  bool IsEmpty() const;
  // The UpdateSettings variables of the secondary description that entry
  // (or its parent) brought.
  void FindChangedEntry(const UpdateInfo::FileInfo& entry, std::vector<UpdateVariable>* variables);

  const std::vector<TransactionComponent>& Components() const { return components; }
  // Every component, also those made later, records its steps in journal
  // (not owned) before taking them.
  void SetJournal(TransactionJournal* journal);

  // Highest parent index of the entries added since construction or Reset;
  // -1 when none. The source loop reads it.
  int maxParentIndex = -1;

 private:
  void Note(const char* format, const char* text = nullptr) const;
  TransactionComponent MakeComponent(const UpdateInfo::FileInfo& parent);
  // The description a component comes from, as the journal names it.
  STRING ComponentName(const TransactionComponent& component);

  Log* log;
  JournalInterface* journal;
  SignatureVerifier* verifier;
  CallbackInterface* callbacks;
  STRING diffUtilPath;
  std::vector<TransactionComponent> components;
  UpdateInfo updateInfo;
  ProductConfiguration* productConfiguration;
  UpdaterSettings* settings;
  TransactionJournal* journal_ = nullptr;
};
