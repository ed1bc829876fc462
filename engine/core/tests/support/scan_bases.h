// The test bases of the object scan: a format module with the entry points,
// detection records for the EICAR test file and two cure targets, a toy
// packer, a packer that never stops writing, a stored-ZIP archiver and an
// archive whose entry is itself.
#pragma once

#include <string>
#include <vector>

#include "engine/core/tests/support/base_builder.h"

namespace testbase {

extern const std::string kEicar;
// Detected by a record with a cure module that rewrites the file.
extern const std::string kCureTarget;
// Detected by a record whose standard cure cuts the file to 4 bytes.
extern const std::string kStdCureTarget;

struct ScanBasesOptions {
  std::string format_module = "scan_format";
  std::string packer_module = "toy_packer";     // the "TOYPACK!" packer
  std::string archive_module = "loop_archive";  // the "LOOPARC!" archiver
  bool corrupt_signature = false;
};

// Writes the signed base file "scan.zeb" and "zeb.set" into the folder.
void write_scan_bases(const std::string& folder, const ScanBasesOptions& options = {});

// A file of the toy packer: "TOYPACK!" and the payload XORed with 0x5A.
std::string toy_packed(const std::string& payload);

// Writes a signed vendor keys file "zeb.vnd" holding the given keys.
void write_vendor_keys(const std::string& path, const std::vector<std::string>& keys, uint32_t root_id = 0x1080004);

}  // namespace testbase
