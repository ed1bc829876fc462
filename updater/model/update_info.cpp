// Reading an update description file into an UpdateInfo.
#include "updater/model/update_info.h"

#include <cstdio>
#include <cstdlib>

#include "updater/model/update_xml.h"
#include "updater/model/xml_document.h"
#include "updater/model/xml_error.h"

namespace {

constexpr const char* kUnit = "update_info";
constexpr std::string_view kEndMarker = "/UpdateFiles>";

}  // namespace

UpdateInfo::UpdateInfo(const STRING& path, const std::map<STRING, STRING>& folderVariables,
                       ProductConfiguration* productConfiguration, Log* log)
    : log(log), path(path), folderVariables(folderVariables), productConfiguration(productConfiguration) {}

// The log is optional, so every message of this class goes through this null check. Arguments a
// format does not use may stay null.
void UpdateInfo::Note(const char* format, const char* a, const char* b) const {
  if (log != nullptr) log->Write(kUnit, kLogDiagnostic, format, a, b);
}

bool UpdateInfo::ParseDescriptionFile(int defaultObligation) {
  data.DefaultObligation = defaultObligation != 0;
  data.Files.clear();
  parseError_.clear();
  bool result = false;
  try {
    // The reader gets a pointer to data, so entries land in this object while parsing is still
    // under way.
    UpdateXML reader(folderVariables, log, &data, productConfiguration);
    std::optional<XmlParseOutcome> outcome =
        LoadAndParse(reader, path, log, kUnit, verifier_, false,
                     "Wrong signature of update description file (" + path + ")", kEndMarker);
    result = outcome && outcome->result == XmlParseOutcome::kParsed;
    if (outcome && outcome->result == XmlParseOutcome::kRejected) {
      // Thrown inside the try on purpose: the catch below then logs and stores a rejected text in
      // the same way as an _err raised during loading or parsing. Other exception types pass
      // through to the caller.
      throw _err((outcome->markerFound ? "Error near " : "near ") + outcome->excerpt);
    }
  } catch (const _err& e) {
    Note("Error parsing update description file (%s): %s", path.c_str(), e.message.c_str());
    parseError_ = e.message;
    result = false;
  }
  // A description that parses but yields no entry counts as a failure, which also makes
  // MergeDescription refuse an empty secondary one.
  if (result && data.Files.empty()) {
    Note("No valid information found, giving up");
    parseError_ = "it lists no file";
    result = false;
  }
  // Supplies a general reason when neither the catch nor the empty-list check left one, so a
  // failed parse does not end with an empty ParseError().
  if (!result && parseError_.empty()) parseError_ = "it is missing, unreadable or not signed with the programs' key";
  return result;
}

unsigned UpdateInfo::GetFileCount() const { return static_cast<unsigned>(data.Files.size()); }

// The reference points into the vector. A later parse or merge can clear or reallocate it, so copy
// the entry if it must outlive such a call.
const UpdateInfo::FileInfo& UpdateInfo::GetFileInfo(unsigned int index) const {
  // A caller past the count is a programming fault: stop here in every
  // build rather than hand out memory that is no entry.
  if (index >= data.Files.size()) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `index < data.Files.size()' failed.\n", __FILE__, __LINE__,
                 __PRETTY_FUNCTION__);
    std::abort();
  }
  return data.Files[index];
}

// Replaces out with a copy, which is empty when nothing has been merged. The result is true in
// either case.
bool UpdateInfo::GetSecondaryDescriptions(std::vector<SecondaryDescription>& out) const {
  out = secondaryDescriptions;
  return true;
}

bool UpdateInfo::SetApplicable(unsigned index, bool value) {
  // Unlike GetFileInfo, the flag methods accept an index past the end: the setters change nothing
  // and return false, and the queries answer false.
  if (index >= data.Files.size()) return false;
  data.Files[index].Applicable = value;
  return true;
}

bool UpdateInfo::SetRetranslationApplicable(unsigned index, bool value) {
  if (index >= data.Files.size()) return false;
  data.Files[index].RetranslationApplicable = value;
  return true;
}

bool UpdateInfo::IsApplicable(unsigned index) const {
  return index < data.Files.size() && data.Files[index].Applicable;
}

bool UpdateInfo::IsRetranslationApplicable(unsigned index) const {
  return index < data.Files.size() && data.Files[index].RetranslationApplicable;
}

UpdateInfo::FileInfo MakeDescriptionFileInfo(const STRING& localPath, const STRING& fileName) {
  UpdateInfo::FileInfo info;
  info.UpdateType = kUpdateTypeDesc;
  info.Filename = fileName;
  info.LocalPath = localPath;
  return info;
}
