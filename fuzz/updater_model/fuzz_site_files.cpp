// Site configuration text into the sites reader and the root description
// reader; the first input byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/model/map_string_string.h"
#include "updater/model/root_parser.h"
#include "updater/model/site_tags.h"
#include "updater/model/sites_parser.h"
#include "updater/model/xml_document.h"
#include "updater/model/xml_error.h"

// The low bit of the first byte picks the reader: 0x01 runs the sites parser and then the site
// selection, 0x00 the root description parser with one folder variable. The parsers and their
// results are built anew for each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // An input of one byte gives an empty text, which is still parsed.
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] & 1) {
      std::vector<SiteInfo> sites;
      SitesParser parser(&sites, nullptr);
      if (parser.CreateParser(nullptr, nullptr)) ParseDocumentText(parser, text, kSettingsEndMarker);
      std::vector<STRING> urls;
      // Reached only when parsing threw no _err.
      SelectSites(sites, "Europe", urls, nullptr);
    } else {
      MapStringStringWrapper folders;
      folders.Set("%Folder%", "/opt/product/");
      RootDescriptionInfo info;
      RootParser parser(&info, folders, nullptr);
      if (parser.CreateParser(nullptr, nullptr)) ParseDocumentText(parser, text, kSettingsEndMarker);
    }
  } catch (const _err&) {
  }
  return 0;
}
