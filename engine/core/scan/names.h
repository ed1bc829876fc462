// Detection names built from the names blocks of the bases, and the name
// masks that include or exclude objects by name.
#pragma once

#include <string>
#include <vector>

class ScanEngineCore;

namespace scan {

// Names of 503 characters or more come out empty.
constexpr size_t kNameTextLimit = 503;
// The buffer that make_detection_name fills holds this many bytes.
constexpr size_t kDetectionNameSize = 512;

// Builds the full detection name for a name reference into `buffer`
// (kDetectionNameSize bytes). A reference into a names block inherits the
// parts its leading dots ask for; any other text is copied unchanged.
char* make_detection_name(const ScanEngineCore& core, char* buffer, const char* name);

// Adds a mask to the list, or empties the list for a null or empty mask;
// returns the number of masks.
int mask_list_add(std::vector<std::string>& list, const char* mask);
// 1 when the name equals a mask or matches one.
int mask_match(const std::vector<std::string>& list, const char* name);
int mask_wildcard_match(const char* name, const char* mask);
// The mask test of archive entry names under the scan's mode: no exclusion
// mask may match under 0x10, an inclusion mask must match under mode 3.
bool name_masks_allow(const ScanEngineCore& core, const char* name);

}  // namespace scan
