// Reading the primary description's name and folders from "updcfg.xml".
#include "updater/model/local_file.h"
#include "updater/model/root_description_info.h"
#include "updater/model/root_parser.h"
#include "updater/model/site_tags.h"
#include "updater/model/xml_document.h"
#include "updater/model/xml_error.h"

namespace {

// Fills a RootDescriptionInfo from a signed settings file, or with defaults when that does not
// work out. ReadRootDescriptionInfo sets up the parser, ReadRoot loads and parses through it, and
// the parser's handlers write straight into the caller's record. Parse errors travel as _err and
// end in ReadRoot, which turns them into false.
constexpr const char* kUnit = "sites_info";

void Note(Log* log, const STRING& text) {
  if (log != nullptr) log->Write(kUnit, kLogDiagnostic, "%s", text.c_str());
}

// True when the file named a description; false (logged) for the defaults.
bool ReadRoot(RootParser& parser, const STRING& path, Log* log, SignatureVerifier* verifier) {
  try {
    std::optional<XmlParseOutcome> outcome =
        LoadAndParse(parser, path, log, kUnit, verifier, true,
                     "Wrong signature of update description root info file, won't use it", kSettingsEndMarker);
    if (!outcome) return false;
    if (outcome->result == XmlParseOutcome::kNoBuffer) throw _err("Failed to allocate memory while parsing file");
    if (outcome->result == XmlParseOutcome::kRejected) {
      Note(log, "Failed to parse");
      throw _err("near " + outcome->excerpt);
    }
    // A file that parses but holds no description element also gives false, so it leads to the
    // defaults too.
    return parser.Found();
  } catch (const _err& e) {
    Note(log, "Error parsing update description file: " + e.message + "\n");
    return false;
  }
}

}  // namespace

bool ReadRootDescriptionInfo(RootDescriptionInfo& out, const std::map<STRING, STRING>& folderVariables,
                             const STRING& path, Log* log, SignatureVerifier* verifier) {
  Note(log, "Start parsing config file for root update description file information (" + path + ")");
  RootParser parser(&out, folderVariables, log);
  bool read = parser.CreateParser(nullptr, nullptr);
  if (!read) {
    Note(log, "Failed to create parser");
  } else {
    read = ReadRoot(parser, path, log, verifier);
  }
  // The handlers may have filled some fields before a later error, so all three are overwritten
  // rather than only the empty ones.
  if (!read) {
    out.Filename = "master.xml";
    out.RelativeSrvPath = "index";
    out.LocalPath = "";
  }
  parser.Destroy();
  // Runs for defaults as well: "index" becomes "index/", while an empty LocalPath stays empty.
  ExpandPathTemplate(out.RelativeSrvPath, folderVariables, log);
  ExpandPathTemplate(out.LocalPath, folderVariables, log);
  return true;
}
