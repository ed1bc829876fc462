// The test bases of the object scan: a format module with the entry points,
// detection records for the EICAR test file and two cure targets, a boot
// record, a heuristic suspicion and an exclusion, a toy packer, a packer that
// never stops writing, a stored-ZIP archiver, an archive whose entry is
// itself (also as the "Mail" and "MailBase" formats: "MAILMSG!", "MAILBASE")
// and an archive whose entry is not to be scanned ("SKIPARC!").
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
// A heuristic suspicion ("Heur.Suspect", table 5).
extern const std::string kHeuristicTarget;
// Begins as EICAR does (a modified-variant warning) but an exclusion record
// of table 5 ("Trusted.Vendor") recognises it.
extern const std::string kExcludedVariant;
// Detected in a file by a boot-record record (table 3): incurable there.
extern const std::string kBootVirusInFile;
// Detected only by bases written with `late_record`: a set of the same date
// with one record more.
extern const std::string kLateTarget;

struct ScanBasesOptions {
  std::string format_module = "scan_format";
  std::string packer_module = "toy_packer";     // the "TOYPACK!" packer
  std::string archive_module = "loop_archive";  // the "LOOPARC!" archiver
  bool corrupt_signature = false;
  bool late_record = false;  // the record and name of kLateTarget ("Late.Target")
};

// Writes the signed base file "scan.zeb" and "zeb.set" into the folder.
void write_scan_bases(const std::string& folder, const ScanBasesOptions& options = {});

// A file of the toy packer: "TOYPACK!" and the payload XORed with 0x5A.
std::string toy_packed(const std::string& payload);

// A stored ZIP entry as the test archiver reads it: a local file header,
// the name and the data (no central directory).
std::string stored_entry(const std::string& name, const std::string& data);

// Writes a signed vendor keys file "zeb.vnd" holding the given keys.
void write_vendor_keys(const std::string& path, const std::vector<std::string>& keys, uint32_t root_id = 0x1080004);

}  // namespace testbase
