// Update description text, as it comes from an update source, into the
// description reader. Every fault must end as an _err or a parse error.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/model/map_string_string.h"
#include "updater/model/update_xml.h"
#include "updater/model/xml_document.h"
#include "updater/model/xml_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MapStringStringWrapper folders = [] {
    MapStringStringWrapper map;
    map.Set("%Folder%", "/opt/product/");
    map.Set("%BaseFolder%", "/var/db/bases/");
    return map;
  }();
  UpdateInfoData parsed;
  UpdateXML reader(folders, nullptr, &parsed, nullptr);
  if (!reader.CreateParser(nullptr, nullptr)) return 0;
  try {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ParseDocumentText(reader, text.substr(0, TextBeforeSignature(std::string(text))), "/UpdateFiles>");
  } catch (const _err&) {
  }
  for (const UpdateFileEntry& entry : parsed.Files) {
    // What was accepted stays inside the product's folders.
    if (entry.LocalPath.compare(0, 13, "/opt/product/") != 0 && entry.LocalPath.compare(0, 14, "/var/db/bases/") != 0) {
      __builtin_trap();
    }
    // And a file system here can hold it.
    if (entry.Filename.size() > NAME_MAX || entry.LocalPath.size() >= PATH_MAX) __builtin_trap();
  }
  return 0;
}
