// Element handlers of the update description reader.
#include "updater/model/update_xml.h"

#include <algorithm>
#include <cstring>

#include "updater/model/value_checks.h"
#include "updater/model/xml_error.h"
#include "updater/model/xml_values.h"

namespace {

// Fills an UpdateInfoData from the start and end events of an update description. StartElement
// puts the name on the tag stack and picks a handler; the handler checks the enclosing element,
// reads the attributes and stores the result, and EndElement takes the name off again. Records are
// built from the outside in: an entry, its OS and its Difference are appended when their own tags
// open, and the elements inside them then change the last one appended, so document order matters.
// Nothing here takes back what was stored before an _err is raised.
constexpr const char* kUnit = "update_info";

bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

bool Contains(const std::vector<STRING>& list, const STRING& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Values of known elements can reach the lists file and protocol lines.
void RefuseLineBreaks(const char** attributes) {
  // Expat passes names and values alternately and ends the array with a null name, hence the steps
  // of two and the test of a[0] alone.
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    if (HasLineBreak(a[1])) throw _err(STRING("Line break in value of attribute ") + a[0]);
  }
}

}  // namespace

UpdateXML::UpdateXML(const std::map<STRING, STRING>& folderVariables, Log* log, UpdateInfoData* data,
                     ProductConfiguration* productConfiguration)
    : log(log), folderVariables(folderVariables), data(data), productConfiguration(productConfiguration) {}

void UpdateXML::Note(const char* format, const char* a, const char* b) const {
  if (log != nullptr) log->Write(kUnit, kLogDiagnostic, format, a, b);
}

void UpdateXML::CheckParent(const char* name, const char* parent, bool blank, bool recordPresent) const {
  const STRING top = tags.Parent();
  if (top == parent && recordPresent) return;
  // A Version directly in FileDescription gives "Invalid parent section (FileDescription) for
  // Version"; an OS directly in UpdateFiles gives "Invalid parent section (UpdateFiles) forOS".
  throw _err("Invalid parent section (" + top + (blank ? ") for " : ") for") + name);
}

void UpdateXML::StartElement(const char* name, const char** attributes) {
  if (!tags.Enter(name)) {
    Note("Skipping section within extra one (%s)", name);
    return;
  }
  const STRING& currentTag = tags.Current();
  using Handler = void (UpdateXML::*)(const char*, Attributes);
  static const struct {
    const char* name;
    Handler handler;
  } kHandlers[] = {
      {"UpdateFiles", &UpdateXML::OnUpdateFiles},
      {"UpdateSettings", &UpdateXML::OnUpdateSettings},
      {"FileDescription", &UpdateXML::OnFileDescription},
      {"OS", &UpdateXML::OnOS},
      {"Version", &UpdateXML::OnVersion},
      {"LocLang", &UpdateXML::OnLocLang},
      {"StopComp", &UpdateXML::OnStopComp},
      {"FromAppVersion", &UpdateXML::OnFromAppVersion},
      {"FromCompVersion", &UpdateXML::OnFromCompVersion},
      {"FromFile", &UpdateXML::OnFromFile},
      {"DiffFile", &UpdateXML::OnDiffFile},
  };
  for (const auto& entry : kHandlers) {
    if (currentTag == entry.name) {
      // Comes before the handler, so a value with a line break is refused before anything of the
      // element is stored. The elements handled below the table read no attributes.
      RefuseLineBreaks(attributes);
      (this->*entry.handler)(name, attributes);
      return;
    }
  }
  // Being present is what sets the flag of these two; their attributes are ignored without a note.
  if (currentTag == "RestartExecute" || currentTag == "RestartSystem") {
    CheckParent(name, "FileDescription", false, !data->Files.empty());
    (currentTag == "RestartExecute" ? LastEntry().RestartExecute : LastEntry().RestartSystem) = true;
    return;
  }
  if (currentTag == "Difference") {
    CheckParent(name, "FileDescription", false, !data->Files.empty());
    // The empty record has to exist before FromFile and DiffFile open, as both fill
    // Difference.back(); EndElement checks that both did.
    LastEntry().Difference.emplace_back();
    return;
  }
  // Until this element closes, Enter returns false and StartElement leaves early, so known names
  // inside it are not handled either.
  tags.Skip();
  Note("Skipping not known section (%s)", name);
}

void UpdateXML::EndElement(const char*) {
  if (tags.Empty()) throw _err("Damaged xml file, tags stack empty");
  // OnDifferenceFile raises when FileDate is empty, so a filled FileDate shows that the element
  // was present and accepted. This can be judged only at the closing tag, since FromFile and
  // DiffFile may come in either order.
  if (tags.Current() == "Difference" && !tags.Skipping()) {
    const bool complete = !data->Files.empty() && !LastEntry().Difference.empty() &&
                          !LastEntry().Difference.back().FromFile.FileDate.empty() &&
                          !LastEntry().Difference.back().DiffFile.FileDate.empty();
    if (!complete) throw _err("Not all obligatory fields are filled in in 'Difference' section");
  }
  tags.Leave();
}

void UpdateXML::OnUpdateFiles(const char* name, Attributes attributes) {
  CheckParent(name, "");
  bool dated = false;
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    if (!Is(a[0], "UpdateDate")) continue;
    data->UpdateDate = ParseUpdateDate(a[1]);
    // UpdateDateSeconds does not look at whether its text could be read in full, so it must get
    // only text that ParseUpdateDate has let through.
    data->UpdateTime = UpdateDateSeconds(data->UpdateDate);
    dated = true;
  }
  if (!dated) throw _err("No obligatory update date found");
}

void UpdateXML::OnUpdateSettings(const char* name, Attributes attributes) {
  CheckParent(name, "UpdateFiles", true);
  UpdateVariable variable;
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    if (Is(a[0], "Name")) {
      variable.Name = a[1];
    } else if (Is(a[0], "Type")) {
      variable.Type = a[1];
    } else if (Is(a[0], "Value")) {
      variable.Value = a[1];
    } else {
      Note("Unexpected tag (%s) , while parsing %s, skipping it", a[0], name);
    }
  }
  // An absent attribute and an empty one end up the same here. Type may be empty; only
  // CheckVariable judges it, and only when there is a product configuration.
  if (variable.Name.empty()) throw _err("UpdateSettings Variable name not specified");
  if (variable.Value.empty()) throw _err("UpdateSettings Variable value not specified");
  if (productConfiguration != nullptr && !productConfiguration->CheckVariable(variable.Type, variable.Value)) {
    throw _err("UpdateSettings Invalid Variable passed");
  }
  data->Variables.push_back(variable);
}

void UpdateXML::OnOS(const char* name, Attributes attributes) {
  CheckParent(name, "FileDescription", false, !data->Files.empty());
  OsVersions os;
  // Tells an absent Name from an empty one: Name="" is accepted, a missing attribute raises.
  bool named = false;
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    if (Is(a[0], "Name")) {
      os.Name = a[1];
      named = true;
    } else {
      Note("Unexpected tag (%s) , while parsing %s", a[0], name);
    }
  }
  if (!named) throw _err("Obligatory OS name missing");
  LastEntry().OS.push_back(os);
}

void UpdateXML::OnVersion(const char* name, Attributes attributes) {
  // Files is tested first because LastEntry() calls back(), which is undefined on an empty vector.
  // The arguments are evaluated before CheckParent runs, so its own parent test cannot guard them.
  CheckParent(name, "OS", true, !data->Files.empty() && !LastEntry().OS.empty());
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    if (Is(a[0], "value")) {
      // A Version without a value attribute adds nothing and is no error.
      LastEntry().OS.back().Versions.push_back(a[1]);
    } else {
      Note("Unexpected tag (%s) , while parsing %s", a[0], name);
    }
  }
}

void UpdateXML::AddToList(const char* name, Attributes attributes, const ListElement& element,
                          std::vector<STRING> UpdateFileInfo::*member) {
  CheckParent(name, "FileDescription", false, !data->Files.empty());
  STRING value;
  bool present = false;
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    if (Is(a[0], element.attribute)) {
      value = a[1];
      present = true;
    } else {
      Note("Unexpected tag (%s) , while parsing %s", a[0], name);
    }
  }
  // Where missing is null, the empty text is listed like any other value: of two FromAppVersion
  // elements without Version, the first adds "" and the second is noted as a duplicate.
  if (!present && element.missing != nullptr) throw _err(element.missing);
  std::vector<STRING>& list = LastEntry().*member;
  if (Contains(list, value)) {
    Note(element.duplicate, value.c_str());
    return;
  }
  list.push_back(value);
}

void UpdateXML::OnLocLang(const char* name, Attributes attributes) {
  AddToList(name, attributes, {"Lang", "Obligatory language code missing", "LocLang '%s' found more than once"},
            &UpdateFileInfo::LocLang);
}

void UpdateXML::OnStopComp(const char* name, Attributes attributes) {
  AddToList(name, attributes, {"Comp", "Obligatory component ID missing", "StopComp '%s' found more than once"},
            &UpdateFileInfo::StopComp);
}

void UpdateXML::OnFromAppVersion(const char* name, Attributes attributes) {
  AddToList(name, attributes, {"Version", nullptr, "FromAppVersion '%s' found more than once"},
            &UpdateFileInfo::FromAppVersion);
}

void UpdateXML::OnFromCompVersion(const char* name, Attributes attributes) {
  AddToList(name, attributes, {"Version", nullptr, "FromCompVersion '%s' found more than once"},
            &UpdateFileInfo::FromCompVersion);
}

void UpdateXML::OnFromFile(const char* name, Attributes attributes) {
  // CheckParent must come first: the back() calls in the next line need both an entry and a
  // Difference in it.
  CheckParent(name, "Difference", false, !data->Files.empty() && !LastEntry().Difference.empty());
  OnDifferenceFile(name, attributes, &LastEntry().Difference.back().FromFile);
}

void UpdateXML::OnDiffFile(const char* name, Attributes attributes) {
  CheckParent(name, "Difference", false, !data->Files.empty() && !LastEntry().Difference.empty());
  OnDifferenceFile(name, attributes, &LastEntry().Difference.back().DiffFile);
}

void UpdateXML::OnDifferenceFile(const char* name, Attributes attributes, DifferenceFile* file) {
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    if (Is(a[0], "Filename")) {
      // An empty name stands for the entry's own file; any other must be a
      // plain name inside the entry's folder.
      if (*a[1] != '\0' && !IsPlainFileName(a[1])) throw _err("Invalid file name: " + Printable(a[1]));
      file->Filename = a[1];
    } else if (Is(a[0], "FileSign")) {
      file->FileSign = a[1];
    } else if (Is(a[0], "FileSize")) {
      file->FileSize = ParseXmlInteger(a[1]);
    } else if (Is(a[0], "FileDate")) {
      file->FileDate = ParseUpdateDate(a[1]);
    } else {
      Note("Unexpected tag (%s) , while parsing %s", a[0], name);
    }
  }
  // A size written as 0 counts as missing here, while OnFileDescription accepts 0 for the file
  // itself.
  if (file->FileSize == 0) throw _err("Obligatory FileSize missing");
  if (file->FileDate.empty()) throw _err("Obligatory FileDate missing");
}
