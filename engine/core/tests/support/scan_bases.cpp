// The test bases of the object scan: check records over test texts, the
// written base set, and the toy packed and stored files.
#include "engine/core/tests/support/scan_bases.h"

#include <cstdlib>
#include <stdexcept>

#include "engine/core/ptree/ptree.h"
#include "engine/core/ptree/serializer.h"
#include "engine/core/runtime/checksum.h"

namespace testbase {
namespace {

// Builds in memory a base of modules, check records and names, then writes it signed together with
// a set list. The checks are computed from the target texts themselves, so a changed text changes
// its record too, as long as the checked ranges still fit. Records are tied to names by offset and
// to modules by their position in the block of the same table. The other functions make packed and
// stored input and a signed tree of vendor keys.
Bytes module_file(const std::string& name) {
  return read_file(std::string(ENGINE_TEST_MODULE_DIR) + "/" + name + ".o");
}

// Has no range check: from + length must stay within the text.
uint32_t sum(const std::string& text, size_t from, size_t length) {
  return record_checksum(reinterpret_cast<const uint8_t*>(text.data()) + from, length);
}

// Low byte first, so "PK" gives 0x4B50. The casts to uint8_t keep bytes above 0x7F from being
// sign-extended into the high byte.
uint16_t word_at(const std::string& text, size_t at) {
  return uint16_t(uint8_t(text[at]) | uint8_t(text[at + 1]) << 8);
}

// Both offsets are page offsets, not positions in the text. value1 repeats the first two bytes of
// the range that sum1 covers.
struct Check {
  uint8_t kind;
  uint16_t offset1;
  uint16_t value1;
  uint32_t sum1;
  uint8_t length2;
  uint16_t offset2;
  uint32_t sum2;
};

// A check over `text` placed at page offset `at`: the first `kind` bytes,
// then bytes [second_from, second_from + second_length).
Check check_over(const std::string& text, uint16_t at, uint8_t kind, size_t second_from, uint8_t second_length) {
  // The sums are taken at text positions, while the stored offsets are shifted by `at`. For kEicar
  // at 0x400 with kind 20 and a second range from 20, offset1 is 0x400 and offset2 is 0x414. A
  // second length of 0 stores a sum of 0.
  return {kind,
          at,
          word_at(text, 0),
          sum(text, 0, kind),
          second_length,
          uint16_t(at + second_from),
          second_length == 0 ? 0 : sum(text, second_from, second_length)};
}

// Tables 4 to 7 share the first 23 bytes; table 4 adds the cure fields.
Bytes record(const Check& c, uint8_t subtype, uint16_t module, uint32_t name, size_t size, uint8_t method = 0,
             uint16_t first_param = 0) {
  Bytes r(size, 0);
  r[0] = c.kind;
  put16(r, 1, c.offset1);
  put16(r, 3, c.value1);
  r[5] = subtype;
  put32(r, 6, c.sum1);
  r[10] = c.length2;
  put16(r, 11, c.offset2);
  put32(r, 13, c.sum2);
  put16(r, 17, module);
  put32(r, 19, name);
  // The shared part ends with the name at bytes 19 to 22, so a 23-byte record has no room for
  // these fields. In a 34-byte record, bytes 26 to 33 stay zero.
  if (size >= 34) {
    r[23] = method;
    put16(r, 24, first_param);
  }
  return r;
}

// A table-3 record (boot records, also tried once on files): its checks are
// laid out differently and it carries two sets of sector cure data.
Bytes sector_record(const Check& c, uint32_t name) {
  // There is no subtype byte here, so the fields from the first sum on sit one byte earlier than
  // in record(). Bytes 22 to 33 stay zero, which leaves the cure data empty.
  Bytes r(34, 0);
  r[0] = c.kind;
  put16(r, 1, c.offset1);
  put16(r, 3, c.value1);
  put32(r, 5, c.sum1);
  r[9] = c.length2;
  put16(r, 10, c.offset2);
  put32(r, 12, c.sum2);
  put16(r, 16, 0xFFFF);
  put32(r, 18, name);
  return r;
}

// Records pick their names by index in this list, so inserting or moving an entry means changing
// the names[...] indexes below. The leading "#" line counts as index 0.
const std::vector<std::string> kNames = {"# names of the scan test bases",
                                         "EICAR-Test-File",
                                         "Cure.Target",
                                         ".Std",
                                         "Toy.Packer",
                                         "Bomb.Packer",
                                         "ZIP",
                                         "LoopArc",
                                         "Heur.Suspect",
                                         "Trusted.Vendor",
                                         "Boot.Virus",
                                         "Mail",
                                         "MailBase",
                                         "SkipArc"};
constexpr uint16_t kNoModule = 0xFFFF;
// Page offset given to the checks of tables 3, 4 and 5; those of tables 6 and 7 use 0.
constexpr uint16_t kPageA = 0x400;

}  // namespace

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kCureTarget = "CURE-TARGET!INFECTED-PAYLOAD-XYZ and some more bytes\n";
const std::string kStdCureTarget = "STDCURE!INFECTED-PAYLOAD and a tail\n";
const std::string kHeuristicTarget = "SUSPECT! looks like something bad\n";
// Must stay below kEicar, as constants in one file are initialised from top to bottom. The 20
// shared bytes satisfy the first EICAR check, but the second one fails. The exclusion record sums
// bytes 20 to 38, which are exactly "TRUSTED-VENDOR-FILE".
const std::string kExcludedVariant = kEicar.substr(0, 20) + "TRUSTED-VENDOR-FILE and the rest of it\n";
const std::string kBootVirusInFile = "BOOTVIRUS-IN-A-FILE and more\n";
const std::string kLateTarget = "LATE-TARGET! what only the newer bases of the day detect\n";

void write_scan_bases(const std::string& folder, const ScanBasesOptions& options) {
  std::vector<std::string> all_names = kNames;
  // Appended at the end, so that the indexes of the other names hold.
  if (options.late_record) all_names.push_back("Late.Target");
  // The offsets fit only the names block built from this same list further down.
  const auto names = name_offsets(all_names);
  const std::string toy = "TOYPACK!";
  const std::string bomb = "BOMBPACK";
  const std::string zip = "PK\x03\x04";
  const std::string loop = "LOOPARC!";

  BaseFile file;
  file.date = {2026, 12, 1, 10, 0, 0, 0};
  file.blocks.push_back(modules_block(0, {module_file(options.format_module)}, true));
  file.blocks.push_back(modules_block(4, {module_file("cure_rewrite")}));
  // Order matters: table 6 records name the toy packer as module 0 and the bomb packer as module
  // 1.
  file.blocks.push_back(modules_block(6, {module_file(options.packer_module), module_file("bomb_packer")}, true));
  file.blocks.push_back(
      modules_block(7, {module_file("zip_stored"), module_file(options.archive_module), module_file("skip_entry")}));
  // The first check covers bytes 0 to 7 and the second the 11 bytes from 8, ending with "FILE".
  file.blocks.push_back(records_block(3, {sector_record(check_over(kBootVirusInFile, kPageA, 8, 8, 11), names[10])}));
  // Table 5: a heuristic suspicion (no second check) and an exclusion (with
  // one) of files that begin as the EICAR record does.
  file.blocks.push_back(
      records_block(5, {record(check_over(kHeuristicTarget, kPageA, 8, 0, 0), 1, kNoModule, names[8], 23),
                        record(check_over(kExcludedVariant, kPageA, 8, 20, 19), 1, kNoModule, names[9], 23)}));
  // The EICAR checks cover 20 + 48 bytes, all 68 of the string. The cure targets' second checks
  // start again at 0 and run to the end of the "INFECTED-PAYLOAD" part, 32 and 24 bytes. The
  // second record uses module 0 of table 4; the third has no module and sets method 3 with
  // parameter 4.
  std::vector<Bytes> detections = {
      record(check_over(kEicar, kPageA, 20, 20, 48), 1, kNoModule, names[1], 34),
      record(check_over(kCureTarget, kPageA, 12, 0, 32), 1, 0, names[2], 34),
      record(check_over(kStdCureTarget, kPageA, 8, 0, 24), 1, kNoModule, names[3], 34, 3, 4)};
  if (options.late_record) {
    // kNames.size() is 14, the index of the name appended above.
    detections.push_back(record(check_over(kLateTarget, kPageA, 20, 20, 30), 1, kNoModule, names[kNames.size()], 34));
  }
  file.blocks.push_back(records_block(4, detections));
  file.blocks.push_back(records_block(6, {record(check_over(toy, 0, 8, 0, 0), 0xFF, 0, names[4], 23),
                                          record(check_over(bomb, 0, 8, 0, 0), 0xFF, 1, names[5], 23)}));
  // Three of these records share module 1, so options.archive_module serves "LOOPARC!", "MAILMSG!"
  // and "MAILBASE", each under its own name.
  file.blocks.push_back(records_block(7, {record(check_over(zip, 0, 4, 0, 0), 0xFF, 0, names[6], 23),
                                          record(check_over(loop, 0, 8, 0, 0), 0xFF, 1, names[7], 23),
                                          record(check_over("MAILMSG!", 0, 8, 0, 0), 0xFF, 1, names[11], 23),
                                          record(check_over("MAILBASE", 0, 8, 0, 0), 0xFF, 1, names[12], 23),
                                          record(check_over("SKIPARC!", 0, 8, 0, 0), 0xFF, 2, names[13], 23)}));
  file.blocks.push_back(names_block(all_names, true));
  const std::string path = folder + "/scan.zeb";
  write_signed(path, build(file));
  if (options.corrupt_signature) {
    Bytes data = read_file(path);
    // Flips one bit after signing and writes the file back without signing it again, so the
    // content no longer matches its signature. The list written below is signed separately and
    // stays intact.
    data[100] ^= 0x01;
    write_file(path, data);
  }
  write_set_list(folder, {"scan.zeb"});
}

std::string stored_entry(const std::string& name, const std::string& data) {
  // The fixed part of a local file header is 30 bytes. What is left at zero includes the method,
  // where 0 means stored, the CRC and the extra length. Both sizes are equal because nothing is
  // compressed.
  Bytes header(30, 0);
  put32(header, 0, 0x04034b50);
  put32(header, 18, uint32_t(data.size()));
  put32(header, 22, uint32_t(data.size()));
  put16(header, 26, uint16_t(name.size()));
  return std::string(header.begin(), header.end()) + name + data;
}

std::string toy_packed(const std::string& payload) {
  std::string out = "TOYPACK!";
  // XOR with the same byte undoes itself: 'A' (0x41) becomes 0x1B, and 0x1B ^ 0x5A is 0x41 again.
  for (char c : payload) out += char(c ^ 0x5A);
  return out;
}

void write_vendor_keys(const std::string& path, const std::vector<std::string>& keys, uint32_t root_id) {
  // Both allocators are set before the first node is added.
  zumio::ptree_set_allocator(std::malloc, std::free);
  zumio::ptree_set_stage_allocator(std::malloc, std::free);
  zumio::PtNode* root = zumio::ptree_add_node(nullptr, nullptr, root_id, nullptr, 0);
  zumio::PtNode* list = zumio::ptree_add_node(root, nullptr, 0x6a080009, nullptr, 0);
  if (root == nullptr || list == nullptr) throw std::runtime_error("cannot build the vendor keys tree");
  for (const std::string& key : keys) {
    if (!zumio::ptree_array_insert(&list->own, -1, key.data(), uint32_t(key.size()))) {
      throw std::runtime_error("cannot add a vendor key");
    }
  }
  // The tree is written to a file of its own first, then read back as bytes for signing, and the
  // plain copy is removed at the end.
  const std::string plain = path + ".plain";
  const bool written = zumio::ptree_write_file(plain.c_str(), root, "vendor keys");
  // Freed before the result is checked, so that a failed write does not leak the tree.
  zumio::ptree_free(root, nullptr);
  if (!written) throw std::runtime_error("cannot write the vendor keys tree");
  write_signed(path, read_file(plain));
  std::remove(plain.c_str());
}

}  // namespace testbase
