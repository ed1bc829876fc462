// Element handlers of the root description reader.
#include "updater/model/root_parser.h"

#include <cstring>

#include "updater/model/site_tags.h"
#include "updater/model/value_checks.h"
#include "updater/model/xml_error.h"

// Accepts the description element only directly under a top-level settings section and copies its
// checked attributes into the target record. StartElement and EndElement keep tags_ in step with
// the nesting, and the parent tag decides what is allowed. A known element in the wrong place
// throws _err, whereas an unknown one is skipped.
void RootParser::StartElement(const char* name, const char** attributes) {
  if (!tags_.Enter(name)) return;
  const STRING top = tags_.Parent();
  if (tags_.Current() == kTagSettingsSection) {
    if (!top.empty()) throw _err(STRING("Invalid parent section for ") + name);
    return;
  }
  if (tags_.Current() == kTagUpdateFileDescription) {
    if (top != kTagSettingsSection) throw _err(STRING("Invalid parent section for ") + name);
    ReadDescription(attributes);
    return;
  }
  tags_.Skip();
}

void RootParser::ReadDescription(const char** attributes) {
  // Attributes come as name and value pointers in turn, closed by a null name, hence the step of
  // two.
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    if (std::strcmp(a[0], "Filename") == 0) {
      if (*a[1] != '\0' && !IsPlainFileName(a[1])) throw _err("Invalid file name: " + Printable(a[1]));
      target_->Filename = a[1];
    } else if (std::strcmp(a[0], "RelativeSrvPath") == 0) {
      if (!IsSafeRelativePath(a[1])) throw _err("Invalid path: " + Printable(a[1]));
      target_->RelativeSrvPath = a[1];
    } else if (std::strcmp(a[0], "LocalPath") == 0) {
      // The primary description is stored there: it must stay inside the
      // product's folders like every other local path.
      if (*a[1] != '\0' && CheckLocalPath(a[1], folderVariables_) != LocalPathCheck::kOk) {
        throw _err("Invalid path: " + Printable(a[1]));
      }
      target_->LocalPath = a[1];
    } else if (log_ != nullptr) {
      log_->Write("sites_info", kLogDiagnostic, "Unexpected tag (%s)", a[0]);
    }
  }
  // An empty Filename value passes the check in the loop and is refused here.
  if (target_->Filename.empty()) throw _err("No update descripion filename specified");
  // Set last, so a description that throws does not count as found.
  found_ = true;
}

void RootParser::EndElement(const char*) {
  if (tags_.Empty()) throw _err("Damaged xml file, tags stack empty");
  tags_.Leave();
}
