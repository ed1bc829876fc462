// UpdateXML: the element handlers that turn an update description ("UpdateFiles")
// into UpdateInfoData. Each known element has one allowed parent; the first
// violation raises _err and ends the parse; unknown elements are skipped
// with their content; values come from attributes only.
#pragma once

#include <map>

#include "updater/model/expat_impl.h"
#include "updater/model/log.h"
#include "updater/model/product_configuration.h"
#include "updater/model/string.h"
#include "updater/model/tag_stack.h"
#include "updater/model/update_info_data.h"

class UpdateXML : public CExpatImpl<UpdateXML> {
 public:
  UpdateXML(const std::map<STRING, STRING>& folderVariables, Log* log, UpdateInfoData* data,
            ProductConfiguration* productConfiguration);

  void StartElement(const char* name, const char** attributes);
  void EndElement(const char* name);
  void CharacterData(const char*, int) {}

 private:
  using Attributes = const char**;

  void OnUpdateFiles(const char* name, Attributes attributes);
  void OnUpdateSettings(const char* name, Attributes attributes);
  void OnFileDescription(const char* name, Attributes attributes);
  void OnOS(const char* name, Attributes attributes);
  void OnVersion(const char* name, Attributes attributes);
  void OnLocLang(const char* name, Attributes attributes);
  void OnStopComp(const char* name, Attributes attributes);
  void OnFromAppVersion(const char* name, Attributes attributes);
  void OnFromCompVersion(const char* name, Attributes attributes);
  void OnFromFile(const char* name, Attributes attributes);
  void OnDiffFile(const char* name, Attributes attributes);
  void OnDifferenceFile(const char* name, Attributes attributes, DifferenceFile* file);

  // LocLang, StopComp, FromAppVersion and FromCompVersion: one value added
  // to a list of the last entry unless it is there already.
  struct ListElement {
    const char* attribute;
    const char* missing;  // null: an absent attribute gives the empty text
    const char* duplicate;
  };
  void AddToList(const char* name, Attributes attributes, const ListElement& element,
                 std::vector<STRING> UpdateFileInfo::*member);

  // Raises the parent error unless the parent is `parent`; `blank` puts a
  // blank between ") for" and the name. recordPresent false (the entry, OS
  // or Difference record the element would change is missing, which only a
  // damaged stack allows) raises it too.
  void CheckParent(const char* name, const char* parent, bool blank = false, bool recordPresent = true) const;
  void ReadFileAttribute(UpdateFileInfo& info, const char* attribute, const char* value);
  void Note(const char* format, const char* a, const char* b = nullptr) const;
  UpdateFileEntry& LastEntry() { return data->Files.back(); }

  TagStack tags;  // the open elements, the current one and the skip depth
  Log* log;
  std::map<STRING, STRING> folderVariables;
  UpdateInfoData* data;
  ProductConfiguration* productConfiguration;
};
