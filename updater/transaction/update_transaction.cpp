// UpdaterTransaction: grouping operations by component, running the
// components, and reporting what they changed.
#include "updater/transaction/update_transaction.h"

#include <stdlib.h>

#include "updater/model/local_file.h"
#include "updater/transaction/journal_events.h"

namespace {

constexpr const char* kUnit = "update_transaction";

// Until Run reports a file, its ChangeStatus holds the operation type; this maps it to what
// callers see. Whatever is neither a remove nor an add, such as a replace, counts as modified.
int ChangeStatusOf(int operationType) {
  if (operationType == kOperationRemove) return kChangeRemoved;
  if (operationType == kOperationAdd) return kChangeAdded;
  return kChangeModified;
}

}  // namespace

// The first component has a default parent with an empty Filename, so it is named after the
// update's own description entry instead.
STRING UpdaterTransaction::ComponentName(const TransactionComponent& component) {
  const UpdateInfo::FileInfo& named =
      component.parent.Filename.empty() ? updateInfo.GetDescriptionEntry() : component.parent;
  return named.LocalPath + named.Filename;
}

UpdaterTransaction::UpdaterTransaction(ProductConfiguration* productConfiguration, UpdaterSettings* settings, Log* log,
                                       JournalInterface* journal, SignatureVerifier* verifier,
                                       CallbackInterface* callbacks)
    : log(log),
      journal(journal),
      verifier(verifier),
      callbacks(callbacks),
      productConfiguration(productConfiguration),
      settings(settings) {
  // The first component exists from construction on: the methods below use components.front()
  // without checking, so the list must not be left empty.
  components.push_back(MakeComponent(UpdateInfo::FileInfo()));
}

UpdaterTransaction::~UpdaterTransaction() = default;

void UpdaterTransaction::Note(const char* format, const char* text) const {
  if (log != nullptr) log->Write(kUnit, kLogDiagnostic, format, text);
}

TransactionComponent UpdaterTransaction::MakeComponent(const UpdateInfo::FileInfo& parent) {
  TransactionComponent component;
  component.transaction = std::make_unique<FileTransaction>(log, journal, verifier, callbacks);
  component.transaction->SetDiffUtilPath(diffUtilPath);
  component.transaction->SetJournal(journal_);
  component.parent = parent;
  return component;
}

void UpdaterTransaction::SetDiffUtilPath(const STRING& path) { diffUtilPath = path; }

void UpdaterTransaction::SetJournal(TransactionJournal* journal) {
  journal_ = journal;
  // Each file transaction holds its own pointer, so the components already made need the new
  // journal too; later ones get it in MakeComponent.
  for (TransactionComponent& component : components) component.transaction->SetJournal(journal);
}

// Drops the grouped operations but keeps updateInfo and the journal, which the new first component
// takes over.
void UpdaterTransaction::Reset() {
  components.clear();
  components.push_back(MakeComponent(UpdateInfo::FileInfo()));
  components.front().variables = updateInfo.Data().Variables;
  maxParentIndex = -1;
}

void UpdaterTransaction::SetUpdateInfo(const UpdateInfo& info) {
  updateInfo = info;
  // Only the first component is refreshed here. The others copy their variables from updateInfo
  // when AddOperation makes them, so the update info has to be set before operations are added.
  components.front().variables = updateInfo.Data().Variables;
}

UpdateInfo& UpdaterTransaction::GetUpdateInfo() { return updateInfo; }

bool UpdaterTransaction::IsEmpty() const {
  if (components.empty()) return true;
  // A second component is stored only once it has accepted an operation, so more than one
  // component already means there is work.
  return components.size() == 1 && components.front().transaction->Operations().empty();
}

// Picks the component by the entry's description. With ParentIndex 2, a plain file joins the
// component whose parent is file 2, and the description at index 2 joins the same one because it
// is its own parent. A plain file with ParentIndex -1 goes to the first component.
bool UpdaterTransaction::AddOperation(int type, const STRING& name, const STRING& targetDir, const STRING& sourceDir,
                                      const STRING& reserveDir, UpdateInfo::FileInfo* entry, int diffIndex) {
  if (entry == nullptr) return false;
  const int p = entry->ParentIndex;
  const bool isDesc = entry->UpdateType == kUpdateTypeDesc;
  // The entry is recorded only when the file transaction took the
  // operation, so that what Run reports is what it applied.
  auto addTo = [&](TransactionComponent& component) {
    if (!component.transaction->AddOperation(type, name, targetDir, sourceDir, reserveDir, entry, diffIndex))
      return false;
    component.files.push_back(ChangedFile{*entry, type});
    return true;
  };
  if (p == -1 && !isDesc) return addTo(components.front());
  if (p > maxParentIndex) maxParentIndex = p;
  UpdateInfo::FileInfo parent;
  if (isDesc) {
    // A description groups under itself even when it has a ParentIndex of its own.
    parent = *entry;
  } else if (p >= 0 && static_cast<unsigned>(p) < updateInfo.GetFileCount()) {
    // With three files in the update, index 2 is accepted; 3, or anything below -1, is refused and
    // nothing is added.
    parent = updateInfo.GetFileInfo(static_cast<unsigned>(p));
  } else {
    Note("Internal error parent index for atomic file operation exceeds available");
    return false;
  }
  for (TransactionComponent& component : components) {
    if (component.parent == parent) return addTo(component);
  }
  TransactionComponent component = MakeComponent(parent);
  FindChangedEntry(parent, &component.variables);
  // Filled before it is stored, so a refused operation leaves no empty component behind, which
  // IsEmpty relies on.
  if (!addTo(component)) return false;
  components.push_back(std::move(component));
  return true;
}

// For a file without an entry in the update info: one is built from the file on disk, and the
// operation goes to the first component.
bool UpdaterTransaction::AddFileOperation(int type, const STRING& name, const STRING& targetDir,
                                          const STRING& sourceDir, const STRING& reserveDir, int updateType) {
  UpdateInfo::FileInfo entry;
  entry.UpdateType = updateType;
  entry.Filename = name;
  entry.LocalPath = targetDir;
  entry.ParentIndex = -1;
  STRING path;
  if (type == kOperationRemove || type == kOperationReplace) {
    path = targetDir + name;
  } else if (type == kOperationAdd) {
    path = sourceDir + name;
  } else {
    Note("Can't restore UpdateInfo::FileInfo entry");
    return false;
  }
  entry.FileSize = static_cast<int>(LocalFile(path, log).GetSize());
  // Starts as null so that the free below is harmless when there is no verifier or no signature
  // was returned.
  char* text = nullptr;
  if (verifier != nullptr && verifier->GetFileSignature(path.c_str(), &text) == 0 && text != nullptr) {
    entry.FileSign = text;
  } else {
    // Not fatal: the operation is still added, with an empty FileSign in its entry.
    Note("%s", ("Failed to get file signature for file (" + path + ")").c_str());
  }
  ::free(text);
  TransactionComponent& first = components.front();
  // For a remove or replace the entry describes the installed file, not
  // the new version, so it names no signature the new one must carry.
  UpdateInfo::FileInfo* expected = type == kOperationAdd ? &entry : nullptr;
  if (!first.transaction->AddOperation(type, name, targetDir, sourceDir, reserveDir, expected, 0)) return false;
  first.files.push_back(ChangedFile{entry, type});
  return true;
}

void UpdaterTransaction::FindChangedEntry(const UpdateInfo::FileInfo& entry, std::vector<UpdateVariable>* variables) {
  // Cleared first, so every failed lookup below leaves an empty list and the component simply
  // applies no variables.
  variables->clear();
  UpdateInfo::FileInfo description;
  if (entry.UpdateType == kUpdateTypeDesc) {
    description = entry;
  } else if (entry.ParentIndex == -1) {
    Note("Failed to find parent index for '%s'", entry.Filename.c_str());
    return;
  } else if (entry.ParentIndex >= 0 && static_cast<unsigned>(entry.ParentIndex) < updateInfo.GetFileCount()) {
    // An entry that is not a description itself is looked up through its parent, one level up.
    description = updateInfo.GetFileInfo(static_cast<unsigned>(entry.ParentIndex));
  } else {
    Note("Failed to find parent index for '%s'", entry.Filename.c_str());
    return;
  }
  std::vector<SecondaryDescription> secondaries;
  updateInfo.GetSecondaryDescriptions(secondaries);
  for (const SecondaryDescription& secondary : secondaries) {
    if (secondary.Parent == description) {
      *variables = secondary.Variables;
      return;
    }
  }
  Note("Failed to find a description entry with changed SS values");
}

// Components succeed or fail separately: if the second of three rolls back, the first and third
// still count, changed lists their files and the result is kTransactionRolledBack. Only failed is
// cleared here; changed and descriptions are appended to.
int UpdaterTransaction::Run(bool* cancelled, std::vector<AtomicFileOperation>* failed,
                            std::vector<ChangedFile>* changed, std::vector<UpdateInfo::FileInfo>* descriptions) {
  failed->clear();
  bool anyFailed = false;
  const bool retranslation = settings != nullptr && settings->Get() != nullptr && settings->Get()->Retranslation;
  for (TransactionComponent& component : components) {
    // Skips the variables as well, so they are applied only along with file operations.
    if (component.transaction->Operations().empty()) continue;
    AtomicFileOperation failedOperation;
    const int result = component.transaction->Run(cancelled, &failedOperation);
    if (result == kTransactionDone) {
      for (const ChangedFile& file : component.files) {
        const UpdateInfo::FileInfo& entry = file.Entry;
        if (entry.UpdateType == kUpdateTypeDesc) descriptions->push_back(entry);
        changed->push_back(ChangedFile{entry, ChangeStatusOf(file.ChangeStatus)});
        // Versions move only after the component is done, so one that rolled back keeps its
        // recorded version. A retranslation run sets none, though variables are still applied.
        if (!retranslation && productConfiguration != nullptr && entry.UpdateType == kUpdateTypeCode &&
            !entry.ToAppVersion.empty())
          productConfiguration->SetVersion(entry.ApplicationID, entry.ComponentID, entry.ToAppVersion);
      }
      if (productConfiguration != nullptr) {
        for (const UpdateVariable& variable : component.variables)
          productConfiguration->ApplyVariable(variable.Name, variable.Type, variable.Value);
      }
      continue;
    }
    failed->push_back(failedOperation);
    if (result == kTransactionCrashed) {
      Note("Giving up, transaction crashed");
      // Unlike a rollback, a crash ends the run: later components are not started, while changed
      // keeps what earlier ones reported.
      return kTransactionCrashed;
    }
    Note("Updater Transaction component failed with error");
    // The run may still end as a success for the other components: the
    // journal says which one did not apply.
    if (journal != nullptr) journal->PublishString(kEventComponentRolledBack, kKeyName, ComponentName(component));
    anyFailed = true;
  }
  return anyFailed ? kTransactionRolledBack : kTransactionDone;
}

bool UpdaterTransaction::BuildTransforms(std::vector<AtomicFileOperation>* failed) {
  failed->clear();
  for (TransactionComponent& component : components) {
    AtomicFileOperation failedOperation;
    // Goes on after a failure, so failed gets one operation for each component that could not
    // build its transforms.
    if (!component.transaction->BuildTransforms(&failedOperation)) failed->push_back(failedOperation);
  }
  return failed->empty();
}
