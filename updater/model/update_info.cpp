// Reading an update description file into an UpdateInfo.
#include "updater/model/update_info.h"

#include <cassert>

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

void UpdateInfo::Note(const char* format, const char* a, const char* b) const {
  if (log != nullptr) log->Write(kUnit, kLogDiagnostic, format, a, b);
}

bool UpdateInfo::ParseDescriptionFile(int defaultObligation) {
  data.DefaultObligation = defaultObligation != 0;
  data.Files.clear();
  bool result = false;
  try {
    std::string bytes;
    size_t textLength = 0;
    if (LoadXmlFile(path, log, kUnit, verifier_, false, "Wrong signature of update description file (" + path + ")",
                    &bytes, &textLength)) {
      result = ParseLoaded(std::string_view(bytes).substr(0, textLength));
    }
  } catch (const _err& e) {
    Note("Error parsing update description file (%s): %s", path.c_str(), e.message.c_str());
    result = false;
  }
  if (result && data.Files.empty()) {
    Note("No valid information found, giving up");
    result = false;
  }
  return result;
}

bool UpdateInfo::ParseLoaded(std::string_view text) {
  UpdateXML reader(folderVariables, log, &data, productConfiguration);
  if (!reader.CreateParser(nullptr, nullptr)) {
    Note("Failed to create parser");
    return false;
  }
  XmlParseOutcome outcome = ParseDocumentText(reader, text, kEndMarker);
  switch (outcome.result) {
    case XmlParseOutcome::kParsed:
      return true;
    case XmlParseOutcome::kNoBuffer:
      return false;
    case XmlParseOutcome::kRejected:
      break;
  }
  throw _err((outcome.markerFound ? "Error near " : "near ") + outcome.excerpt);
}

unsigned UpdateInfo::GetFileCount() const { return static_cast<unsigned>(data.Files.size()); }

const UpdateInfo::FileInfo& UpdateInfo::GetFileInfo(unsigned int index) const {
  assert(index < data.Files.size());
  return data.Files[index];
}

bool UpdateInfo::GetSecondaryDescriptions(std::vector<SecondaryDescription>& out) const {
  out = secondaryDescriptions;
  return true;
}

bool UpdateInfo::SetApplicable(unsigned index, bool value) {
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
