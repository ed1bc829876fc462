// Merging secondary update descriptions into their primary one.
#include "updater/model/update_info.h"

#include <algorithm>

// Parses a secondary description into a temporary UpdateInfo and appends its new entries to this
// one. The work runs in a fixed order: parse, look for conflicts, find the parent, and only then
// change the lists, so a refusal leaves entries and secondary descriptions as they were. The
// temporary shares this object's verifier, folder variables, configuration and log, and the
// parent's obligation is its default.
bool UpdateInfo::MergeDescription(const STRING& secondaryPath, const FileInfo& parent) {
  UpdateInfo secondary(secondaryPath, folderVariables, productConfiguration, log);
  secondary.SetSignatureVerifier(verifier_);
  if (!secondary.ParseDescriptionFile(parent.UpdateObligation)) {
    Note("Failed to parse secondary update description file");
    parseError_ = secondaryPath + ": " + secondary.ParseError();
    return false;
  }
  // A file listed again with other contents would be installed one way
  // or the other depending on the order of the parts.
  auto conflicts = [](const FileEntry& a, const FileEntry& b) {
    return a.IsSameFile(b) && (a.FileSize != b.FileSize || a.FileSign != b.FileSign);
  };
  const std::vector<FileEntry>& incoming = secondary.data.Files;
  // Each incoming entry is compared with those already held and with the incoming ones before it,
  // so every pair within the part is covered once.
  for (auto entry = incoming.begin(); entry != incoming.end(); ++entry) {
    const bool conflict =
        std::any_of(data.Files.begin(), data.Files.end(), [&](const FileEntry& e) { return conflicts(*entry, e); }) ||
        std::any_of(incoming.begin(), entry, [&](const FileEntry& e) { return conflicts(*entry, e); });
    if (!conflict) continue;
    parseError_ = secondaryPath + " lists " + entry->LocalPath + entry->Filename + " with other contents";
    Note("Conflicting entry (%s) in secondary update description file (%s)",
         (entry->LocalPath + entry->Filename).c_str(), secondaryPath.c_str());
    return false;
  }
  size_t parentIndex = 0;
  while (parentIndex < data.Files.size() && !(data.Files[parentIndex] == parent)) ++parentIndex;
  if (parentIndex == data.Files.size()) {
    Note("Internal error, no parent for passed entry found");
    return false;
  }
  // Must stay ahead of the loop below: parent may refer to an element of data.Files, and the
  // push_back there can reallocate that vector.
  secondaryDescriptions.push_back({secondaryPath, parent, secondary.data.Variables});
  for (const FileEntry& entry : secondary.data.Files) {
    const FileEntry* existing = nullptr;
    // The search includes entries added earlier in this loop, so a file listed twice with equal
    // contents in the part is added once and then logged as a duplicate.
    for (const FileEntry& present : data.Files) {
      if (entry.IsSameFile(present)) {
        existing = &present;
        break;
      }
    }
    if (existing == nullptr) {
      FileEntry added(entry);
      added.Applicable = false;
      added.RetranslationApplicable = false;
      // The parent already sits in the list, so its index is lower than the new entry's: with 5
      // entries and the parent at 2, the first addition lands at 5 with ParentIndex 2.
      added.ParentIndex = static_cast<int>(parentIndex);
      data.Files.push_back(added);
      continue;
    }
    STRING where = "primary description";
    // A negative ParentIndex marks an entry of the primary description. Otherwise it leads to the
    // "desc" entry that brought the file, whose path is logged.
    if (existing->ParentIndex >= 0) {
      const FileEntry& owner = data.Files[static_cast<size_t>(existing->ParentIndex)];
      where = owner.LocalPath + owner.Filename;
    }
    Note("Duplicate entry (%s) exists in already parsed description (%s)", (entry.LocalPath + entry.Filename).c_str(),
         where.c_str());
  }
  return true;
}
