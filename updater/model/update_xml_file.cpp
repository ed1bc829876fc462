// The FileDescription element of the update description reader.
#include <cstring>

#include "updater/model/local_file.h"
#include "updater/model/update_xml.h"
#include "updater/model/value_checks.h"
#include "updater/model/xml_error.h"
#include "updater/model/xml_values.h"

namespace {

// Builds the record of one file from the attributes of its FileDescription tag. OnFileDescription
// starts a local record, ReadFileAttribute fills one field per known attribute, and then the
// obligatory fields and the local path are checked, since attributes can come in any order. The
// record joins data->Files only after the last check, so a refused description leaves no entry.
// Fixed words such as "patch" or "mandatory" are matched exactly; other spellings raise _err.
int ParseUpdateType(const char* text) {
  static const struct {
    const char* name;
    int type;
  } kTypes[] = {
      {"code", kUpdateTypeCode}, {"base", kUpdateTypeBase}, {"patch", kUpdateTypePatch}, {"desc", kUpdateTypeDesc}};
  for (const auto& t : kTypes) {
    if (std::strcmp(text, t.name) == 0) return t.type;
  }
  throw _err(STRING("Invalid update type: ") + Printable(text));
}

bool ParseObligation(const char* text) {
  if (std::strcmp(text, "mandatory") == 0) return true;
  if (std::strcmp(text, "optional") == 0) return false;
  throw _err(STRING("Wrong obligation value: ") + Printable(text));
}

}  // namespace

// Checks here look at one value by itself. What depends on an attribute being absent, or on
// folderVariables, waits until OnFileDescription has read them all.
void UpdateXML::ReadFileAttribute(UpdateFileInfo& info, const char* attribute, const char* value) {
  auto is = [attribute](const char* name) { return std::strcmp(attribute, name) == 0; };
  if (is("ApplicationID")) {
    info.ApplicationID = value;
  } else if (is("ComponentID")) {
    info.ComponentID = value;
  } else if (is("UpdateType")) {
    info.UpdateType = ParseUpdateType(value);
  } else if (is("UpdateObligation")) {
    info.UpdateObligation = ParseObligation(value);
  } else if (is("Filename")) {
    // The name is joined to folders on the source and on this host.
    if (*value != '\0' && !IsPlainFileName(value)) throw _err("Invalid file name: " + Printable(value));
    // An empty name gets this far and is refused by OnFileDescription as "Filename not specified".
    info.Filename = value;
  } else if (is("RelativeSrvPath")) {
    if (*value == '\0') throw _err("Empty path: ");
    if (!IsSafeRelativePath(value)) throw _err("Invalid path: " + Printable(value));
    info.RelativeSrvPath = value;
    // The empty map keeps this host's folder variables out of a path that belongs to the server.
    ExpandPathTemplate(info.RelativeSrvPath, {}, log);
  } else if (is("LocalPath")) {
    if (*value == '\0') throw _err("Empty path: ");
    info.LocalPathTemplate = value;
  } else if (is("UpdateSeqNmb")) {
    info.UpdateSeqNmb = ParseXmlInteger(value);
  } else if (is("FileSign")) {
    info.FileSign = value;
  } else if (is("FileSize")) {
    info.FileSize = ParseXmlInteger(value);
  } else if (is("FileDate")) {
    info.FileDate = ParseUpdateDate(value);
  } else if (is("Comment")) {
    info.Comment = value;
  } else if (is("ToAppVersion")) {
    info.ToAppVersion = value;
  } else if (is("ToCompVersion")) {
    info.ToCompVersion = value;
  } else {
    Note("Unexpected tag (%s) , while parsing %s, skipping it", attribute, "FileDescription");
  }
}

void UpdateXML::OnFileDescription(const char* name, Attributes attributes) {
  CheckParent(name, "UpdateFiles");
  UpdateFileInfo info;
  // Set before the loop so that an UpdateObligation attribute can replace it.
  info.UpdateObligation = data->DefaultObligation;
  for (const char** a = attributes; a[0] != nullptr; a += 2) ReadFileAttribute(info, a[0], a[1]);
  if (info.UpdateType == kUpdateTypeNone) throw _err("UpdateType not specified");
  if (info.Filename.empty()) throw _err("Filename not specified");
  // Only a negative size is refused, so an empty file (size 0) can be described.
  if (info.FileSize < 0) throw _err("Invalid or absent file size");
  if (info.FileDate.empty()) throw _err("File creation date not specified");
  // The default is filled in before the path check, so it needs a usable %Folder% in
  // folderVariables just as a written path does.
  if (info.LocalPathTemplate.empty()) info.LocalPathTemplate = "%Folder%";
  // Where the file goes on this host must stay inside the product's folders.
  switch (CheckLocalPath(info.LocalPathTemplate, folderVariables)) {
    case LocalPathCheck::kOk:
      break;
    case LocalPathCheck::kUnsafe:
      throw _err("Invalid path: " + Printable(info.LocalPathTemplate));
    case LocalPathCheck::kUnknownVariable:
      throw _err("Unknown folder variable in path: " + Printable(info.LocalPathTemplate));
    case LocalPathCheck::kOutsideFolders:
      throw _err("Path outside the product folders: " + Printable(info.LocalPathTemplate));
  }
  // The template stays as written beside its expanded form; LocalPath is expanded with the same
  // map the check was given.
  info.LocalPath = info.LocalPathTemplate;
  ExpandPathTemplate(info.LocalPath, folderVariables, log);
  data->Files.emplace_back(info);
}
