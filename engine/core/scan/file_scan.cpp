// FileScan: the passes over one file, its record matches, cures and
// deletions, and its containers.
#include "engine/core/scan/file_scan.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/core/bases/base_object.h"
#include "engine/core/file/file_layer.h"
#include "engine/core/runtime/callbacks.h"
#include "engine/core/runtime/events.h"
#include "engine/core/runtime/link_module.h"
#include "engine/core/runtime/symbols.h"
#include "engine/core/scan/archive.h"
#include "engine/core/scan/matcher.h"
#include "engine/core/scan/names.h"
#include "engine/core/scan/object_file.h"
#include "engine/core/scan/object_scan.h"
#include "engine/core/scan/scan_steps.h"

namespace scan {
namespace {

// Scans one file object in up to kMaxCurePasses passes. A pass filters the object by masks and
// event answers, opens it, walks its entries and matches the page area against the record tables.
// Its Flow result tells run() to stop, to go on to containers and late reports, or to start over
// after a cure. Findings sit in the step flags of the current entry and are merged into
// record_.result, so the paths that leave the walk after a detection merge before they return.
// cure_file() stands outside the class and carries out the cure for a matched record.
constexpr int64_t kMinWriteLimit = 20'480'000;
// A cured file is scanned again; a module that keeps "curing" it stops here.
constexpr int kMaxCurePasses = 16;
constexpr uint32_t kProtectedBits = 0x2C;  // cured, suspicion, corrupted: dropped for packed files

class FileScan {
 public:
  FileScan(ScanEngineCore& core, ObjectRecord& record) : core_(core), record_(record), file_(core) {}

  void run() {
    if (!prepare_names()) return;
    // A NewPass from the last round simply runs out of the loop: post_process() is then skipped,
    // but cleanup() still follows.
    for (int pass = 0; pass < kMaxCurePasses; ++pass) {
      first_pass_ = pass == 0;
      const Flow flow = one_pass();
      if (flow == Flow::NewPass) continue;
      if (flow == Flow::PostProcess) post_process();
      break;
    }
    cleanup();
  }

 private:
  // End skips post_process(), so neither containers nor late warnings are handled. The detection
  // handlers reuse this type for their answer to entries().
  enum class Flow { End, PostProcess, NewPass };

  bool unpacked() const { return record_.unpack_depth != 0; }
  bool top_level() const { return record_.unpack_depth == 0 && record_.entry_depth == 0; }
  uint32_t page_guest() const { return core_.page.guest(0); }

  // Step 1: the full name, "_Name", "_Ext" and the attributes.
  bool prepare_names() {
    // Only an object read under its own name gets a full path and attributes. With a handle or an
    // alternate path record_.attributes stays as it was.
    if (record_.alternate_path == nullptr && record_.handle == nullptr) {
      char* full = reinterpret_cast<char*>(core_.page.data() + page::kFullName);
      char* part = nullptr;
      zumio::GetFullPathName(record_.name, page::kFullNameSize, full, &part);
      set_name_references(core_, false);
      record_.attributes = zumio::GetFileAttributes(record_.name);
      if ((record_.attributes & zumio::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        record_.result |= rf::kReadFailed | rf::kNotScanned;
        return false;
      }
      return true;
    }
    set_name_references(core_, true);
    return true;
  }

  const char* name_text() { return page_text(core_, core_.page.u32(page::kName)); }

  Flow one_pass() {
    // With 0xFF here any record with a nonzero sub-type byte passes the matcher's sub-type test,
    // until something sets a narrower value.
    core_.page.set<uint8_t>(page::kSubType, 0xFF);
    record_.entry_number = -1;
    // This test comes before open_object(), so an excluded file is not opened for scanning, and
    // End rules out its containers too. A miss in the inclusion masks further down returns
    // PostProcess instead, which still lets containers be looked into. Unpacked content skips both
    // tests.
    if (!unpacked() && (record_.mode & mode::kSkipExcluded) != 0 &&
        mask_match(core_.exclusion_masks, name_text()) != 0) {
      record_.result |= rf::kNotScanned;
      return Flow::End;
    }
    if (!open_object()) return Flow::End;
    if (!unpacked() && (record_.mode & mode::kWhichFiles) == 3 && mask_match(core_.inclusion_masks, name_text()) == 0) {
      record_.result |= rf::kNotScanned;
      return Flow::PostProcess;
    }
    // open_object() has read the header, so the position must go back to the start.
    zumio::efile_seek(file_.file(), 0, 0);
    if (top_level()) {
      set_step_flags(core_, 0);
      if (record_.entry_depth == 0) {
        // The allowance is 1024 times the file length, but at least kMinWriteLimit: 10,000 bytes
        // would give 10,240,000 and are raised to 20,480,000, while 100,000 bytes give
        // 102,400,000. It is set for top-level objects alone, so nested content does not get a
        // fresh allowance from here. The 64-bit cast keeps the product from wrapping.
        const int64_t limit = std::max<int64_t>(int64_t(core_.page.u32(page::kFileLength)) * 1024, kMinWriteLimit);
        core_.work->set_write_limit(limit);
        core_.temp_ceiling = std::min<uint64_t>(uint64_t(limit), core_.max_temp_bytes);
        core_.temp_bytes_at_start = zumio::TempFileManager().temp_bytes();
      }
    }
    // Asked in the first pass only: a file that got as far as a cure was already accepted.
    // Selection 0 takes any nonzero answer, selection 1 needs bit 0, so an answer of 2 passes the
    // first and fails the second.
    if (first_pass_ && (record_.mode & mode::kWhichFiles) <= 1) {
      const uint32_t answer = call_entry(core_, kIsProgram, {page_guest(), core_.page.u32(page::kExt)});
      const bool accepted = (record_.mode & mode::kWhichFiles) == 0 ? answer != 0 : (answer & 1) != 0;
      if (!accepted) {
        record_.result |= rf::kNotScanned;
        return Flow::PostProcess;
      }
    }
    // The answer is a bit set: bit 0 skips the entries, bit 1 the containers. With bit 0 alone,
    // post_process() still opens up containers.
    const int32_t query = raise(core_, sev::kObjectQuery, &record_);
    no_containers_ = (query & 2) != 0;
    if ((query & 1) != 0) {
      record_.result |= rf::kNotScanned;
      return Flow::PostProcess;
    }
    if (raise(core_, sev::kObjectMessage, record_.name) == 0x11) {
      record_.result |= rf::kNotScanned;
      return Flow::End;
    }
    return entries();
  }

  // Step 3: open the object, its length and its first 64 bytes.
  bool open_object() {
    // A file that is still open is used again. That happens in a new pass when the handle is not
    // owned, because on_detection() closes owned files only.
    if (!file_.is_open() && !file_.open(record_)) {
      record_.result |= rf::kReadFailed;
      return false;
    }
    if ((record_.mode & mode::kOpenOnly) != 0) {
      record_.result |= rf::kNotScannedByRequest;
      return false;
    }
    const uint32_t length = zumio::efile_size(file_.file());
    core_.page.set_u32(page::kFileLength, length);
    // An empty file ends the pass without a flag: there is nothing to match, and it is not a read
    // error.
    if (length == 0) return false;
    if (length == zumio::kEFileError) {
      record_.result |= rf::kReadFailed;
      return false;
    }
    uint32_t got = 0;
    if (zumio::efile_seek(file_.file(), 0, 0) != 0 ||
        !zumio::efile_read(file_.file(), core_.page.data() + page::kHeader, kHeaderRead, &got)) {
      record_.result |= rf::kReadFailed;
      return false;
    }
    raise(core_, ev::kYield, &record_);
    return !stopped(core_);
  }

  Flow entries() {
    if (call_entry(core_, kGetFirstEntry, {page_guest()}) == 0) return Flow::End;
    // The four bytes behind this symbol are zeroed once per walk, after the first entry is set up
    // and before a record is matched. A symbol that is absent or not writable is passed over.
    if (uint32_t gr01 = core_.symbols->find("_gr01"); gr01 != 0) {
      if (uint8_t* at = core_.space->host_ptr(gr01, 4, guest::kWrite)) std::memset(at, 0, 4);
    }
    int32_t count = 0;
    // These flags limit work to once per walk: the table-3 search, the exclusion result and the
    // archive offset question. An exclusion that matched at one entry also keeps the heuristics
    // off for the entries after it.
    bool table3_tried = false;
    bool excluded = false;
    bool arch_offs_asked = false;
    std::optional<Match> first_packer;
    for (;;) {
      ++count;
      ++entries_;
      merge_and_clear_step(core_, record_);
      raise(core_, ev::kYield, &record_);
      if (stopped(core_)) return Flow::End;
      if ((record_.mode & mode::kEveryEntry) != 0) record_.entry_number = count;
      // Has to follow the entry call and precede the matching: the matcher reads short checksums
      // from these tables and would otherwise judge the previous entry's bytes.
      compute_page_sums(core_);
      const std::optional<Match> m = match_records(core_, table::kFiles);
      raise(core_, ev::kYield, &record_);
      if (stopped(core_)) return Flow::End;
      if (m) {
        const Flow flow = on_detection(*m);
        if (flow != Flow::PostProcess) return flow;
      } else {
        bool excluded_here = false;
        std::optional<Match> boot;
        if (!table3_tried && (core_.page.get<uint8_t>(page::kSubType) & 0x30) == 0) {
          table3_tried = true;
          boot = match_records(core_, table::kSectors);
        }
        if (boot) {
          if (on_boot_record_detection() == Flow::End) return Flow::End;
        } else {
          // A packer seen at the first entry changes the rest of the walk: heuristics are left out
          // and kProtectedBits are dropped. It is also compared with the packer found after the
          // last entry.
          if (count == 1 && (record_.mode & mode::kUnpack) != 0) first_packer = match_records(core_, table::kPackers);
          if (!excluded) {
            if (exclusion_match(core_)) {
              excluded = excluded_here = true;
              // exclusion_match() clears these bits in the page flags; the record may still hold
              // them from earlier entries.
              record_.result &= ~(rf::kSuspicion | rf::kWarning);
            } else if ((record_.mode & mode::kHeuristics) != 0 && !first_packer &&
                       ((record_.mode & mode::kEveryEntry) != 0 ||
                        (step_flags(core_) & (rf::kSuspicion | rf::kWarning)) == 0)) {
              heuristic_check(core_);
            }
          }
          if (!excluded_here && !arch_offs_asked) {
            arch_offs_asked = true;
            arch_offs_ = int32_t(call_entry(core_, kGetArchOffs, {page_guest()}));
          }
        }
      }
      // After the entry.
      if ((record_.mode & mode::kFlushEvents) != 0 && top_level()) {
        flush_file(file_.file());
        raise(core_, sev::kEntryFlush, &record_);
      }
      merge_step(core_, record_);
      // Both copies must lose the bits, or a later merge would bring them back from the step
      // flags.
      if (first_packer) {
        record_.result &= ~kProtectedBits;
        set_step_flags(core_, step_flags(core_) & ~kProtectedBits);
      }
      // Corruption is reported only when nothing else was found; next to a detection, warning or
      // suspicion the flag is dropped.
      if ((record_.result & rf::kCorrupted) != 0) {
        if ((record_.result & (rf::kDetected | rf::kWarning | rf::kSuspicion)) == 0) {
          raise(core_, sev::kCorrupted, &record_);
        } else {
          record_.result &= ~rf::kCorrupted;
          set_step_flags(core_, step_flags(core_) & ~rf::kCorrupted);
        }
      }
      // An uncured detection settles the result, so the remaining entries are walked only in
      // kEveryEntry mode.
      if (detected_uncured() && (record_.mode & mode::kEveryEntry) == 0) break;
      report_password();
      // Bounds the walk when the entry call keeps finding another entry; the result then says the
      // check was incomplete.
      if (count >= kMaxEntries) {
        record_.result |= rf::kNotCompletelyChecked;
        break;
      }
      if (call_entry(core_, kGetNextEntry, {page_guest()}) == 0) break;
    }
    if ((record_.result & rf::kDetected) == 0 && (record_.mode & mode::kUnpack) != 0) {
      // The page area now holds what the last entry left. A packer that shows up only here is
      // unpacked from this state. If it is the one from the first entry, or none matches now, the
      // first entry is set up again before unpacking.
      const std::optional<Match> packer = match_records(core_, table::kPackers);
      if (packer && !(first_packer && *packer == *first_packer)) {
        unpacked_ |= unpack_object(core_, record_, file_) != 0;
      } else if (first_packer) {
        call_entry(core_, kGetFirstEntry, {page_guest()});
        unpacked_ |= unpack_object(core_, record_, file_) != 0;
      }
    }
    return Flow::PostProcess;
  }

  // A cured object, or one marked for deletion, no longer counts, so its walk and its containers
  // may go on.
  bool detected_uncured() const {
    return (record_.result & rf::kDetected) != 0 && (record_.result & (rf::kCured | rf::kDeleteRequested)) == 0;
  }

  void report_password() {
    if (core_.psw == 0) return;
    uint8_t* text = core_.space->host_ptr(core_.psw, 1, guest::kRead | guest::kWrite);
    if (text == nullptr || text[0] == 0) return;
    // Outside a module call: a text without its NUL is cut, never a fault.
    const std::string password = core_.space->bounded_string(core_.psw, 511);
    raise(core_, sev::kPassword, password.c_str());
    // Emptying the text keeps the same password from being reported again at the next entry.
    text[0] = 0;
  }

  // A table-3 match in a file: a detection that cannot be cured.
  Flow on_boot_record_detection() {
    set_step_flags(core_, (step_flags(core_) & ~rf::kCured) | rf::kDetected | rf::kIncurable);
    raise(core_, sev::kDetected, &record_);
    switch (ask_cure_action(core_, record_)) {
      case CureAction::Cure:
        // No cure is tried here; the request goes straight to the cure-failed event, whose answer
        // can still turn it into a deletion.
        if (raise(core_, sev::kCureFailed, &record_) == kAnswerDelete) return delete_object();
        core_.page.add_rflags(rf::kCureFailed);
        return Flow::PostProcess;
      case CureAction::Delete:
        return delete_object();
      case CureAction::Leave:
        return Flow::PostProcess;
    }
    return Flow::PostProcess;
  }

  // Marks the object and removes nothing itself. The merge is needed because End leaves entries()
  // before its own merge.
  Flow delete_object() {
    core_.page.add_rflags(rf::kDeleteRequested);
    merge_step(core_, record_);
    return Flow::End;
  }

  // A table-4 match. PostProcess here means "go on after the entry".
  Flow on_detection(const Match& m) {
    set_step_flags(core_, (step_flags(core_) & ~rf::kCured) | rf::kDetected);
    const uint8_t method = m.record[23];
    if (incurable_method(method, m.module != nullptr)) core_.page.add_rflags(rf::kIncurable);
    raise(core_, sev::kDetected, &record_);
    const CureAction action = ask_cure_action(core_, record_);
    if (action == CureAction::Leave) return Flow::PostProcess;
    // Inside an archive entry nothing is cured or deleted. The flags record the failed cure and,
    // if asked for, the wish to delete.
    if (record_.entry_depth > 0) {
      core_.page.add_rflags(rf::kCureFailed | (action == CureAction::Delete ? rf::kDeleteRequested : 0));
      return Flow::PostProcess;
    }
    if (action == CureAction::Delete) return delete_object();
    // A handle supplied with the record is used as it is. Otherwise the file is reopened for
    // writing, and if that fails, reopened for reading so that the walk can continue.
    if (record_.handle == nullptr) {
      clear_read_only();
      if (!file_.reopen(true)) {
        core_.page.add_rflags(rf::kReadFailed | rf::kCureFailed);
        file_.reopen(false);
        return Flow::PostProcess;
      }
    }
    const CureResult cured = cure_file(core_, m, 0);
    if (cured == kCureDone) {
      // Suspicions and warnings described the content before the cure, so they are cleared in both
      // places before the merge.
      set_step_flags(core_, step_flags(core_) & ~(rf::kSuspicion | rf::kWarning));
      record_.result &= ~(rf::kSuspicion | rf::kWarning);
      merge_and_clear_step(core_, record_);
      raise(core_, sev::kCured, &record_);
      // The cured file is scanned again from a fresh open.
      if (file_.owned()) file_.close();
      return Flow::NewPass;
    }
    if (cured == kCureDeleteAsked) return delete_object();
    core_.page.add_rflags(rf::kCureFailed);
    merge_step(core_, record_);
    return Flow::End;
  }

  void clear_read_only() {
    // The member flag makes this happen once per object and tells cleanup() to restore the
    // attributes.
    if ((record_.attributes & zumio::FILE_ATTRIBUTE_READONLY) == 0 || read_only_cleared_ || file_.path().empty())
      return;
    if (zumio::SetFileAttributes(file_.path().c_str(), record_.attributes & ~zumio::FILE_ATTRIBUTE_READONLY)) {
      read_only_cleared_ = true;
      core_.page.set<uint8_t>(page::kReadOnlyCleared, 1);
    }
  }

  // Steps 10 and 11: containers, the limits, the every-position search and
  // the reports of warnings and suspicions.
  void post_process() {
    bool taken_apart = unpacked_;
    if (!no_containers_ && file_.is_open() && !detected_uncured()) {
      const int at_start = scan_archive(core_, record_, file_, 0);
      taken_apart |= at_start != 0;
      const uint8_t* header = core_.page.data() + page::kHeader;
      const uint32_t length = core_.page.u32(page::kFileLength);
      const bool executable = (header[0] == 'M' && header[1] == 'Z') || (header[0] == 'Z' && header[1] == 'M');
      if (executable) {
        // Looks behind the program image when offset 0 held no archive.
        if (at_start == 0 && (record_.mode & 0xC20400) != 0) {
          const uint16_t pages = uint16_t(header[4] | header[5] << 8);
          const uint16_t last = uint16_t(header[2] | header[3] << 8);
          // Image size from the MZ header: full 512-byte pages, the last one possibly partial.
          // With 3 pages and 80 bytes in the last, 1536 - 512 + 80 = 1104; with 0 in that field
          // the last page is full and the result is 1536. Zero pages with a nonzero rest wrap to
          // almost 4 GiB, which the test below refuses for smaller files.
          const uint32_t end = uint32_t(pages) * 512 - (last != 0 ? 512 : 0) + last % 512;
          if (end < length && int32_t(end) != arch_offs_) taken_apart |= scan_archive(core_, record_, file_, end) != 0;
        }
      } else if (arch_offs_ != -1 && arch_offs_ != 0) {
        taken_apart |= scan_archive(core_, record_, file_, uint32_t(arch_offs_)) != 0;
      }
    }
    if ((record_.result & rf::kDetected) != 0) return;
    // Too deep a nesting is sent through the same path as a spent write allowance, by setting the
    // limit to -1 just before the test.
    if (record_.unpack_depth > kMaxDepth || record_.entry_depth > kMaxDepth) core_.work->set_write_limit(-1);
    if (core_.work->write_limit_exhausted()) {
      core_.work->set_stop_flag(1);
      // Entries inside an archive set the stop flag without a finding of their own; the object at
      // entry depth 0 carries the suspicion, which is raised further down.
      if (record_.entry_depth == 0) {
        record_.result |= rf::kSuspicion;
        record_.suspicion_name = kMailBombName;
      }
    }
    // The slow search is left for files in which no container or packer was opened.
    if (!taken_apart && !unpacked() && (record_.mode & mode::kEveryPosition) != 0 && file_.is_open()) {
      if (search_everywhere(core_, record_)) return;
    }
    // The reported bit (0x800000) keeps a nested report from being repeated
    // for its container.
    const uint32_t flags = record_.result | step_flags(core_);
    if ((flags & rf::kIncurable) != 0) return;
    if ((flags & rf::kWarning) != 0) {
      // In kWarnAtOnce mode the matcher raised each warning as it found it. A warning also takes
      // precedence: a suspicion beside it raises no event here.
      if ((record_.mode & mode::kWarnAtOnce) == 0) {
        record_.result |= rf::kIncurable;
        raise(core_, sev::kWarning, &record_);
      }
    } else if ((flags & rf::kSuspicion) != 0) {
      record_.result |= rf::kIncurable;
      raise(core_, sev::kSuspicion, &record_);
    }
  }

  // Step 12.
  void cleanup() {
    // The file is closed before its attributes are restored.
    if (file_.owned()) file_.close();
    if (read_only_cleared_) zumio::SetFileAttributes(file_.path().c_str(), record_.attributes);
    forget_states(core_, core_.page.u32(page::kObjectRecord));
  }

  ScanEngineCore& core_;
  ObjectRecord& record_;
  ObjectFile file_;
  bool first_pass_ = true;
  bool no_containers_ = false;
  // Content of a packer in this object was scanned. unpacked() answers something else: whether
  // this object itself is unpacked content.
  bool unpacked_ = false;
  bool read_only_cleared_ = false;
  int32_t arch_offs_ = -1;
  int entries_ = 0;
};

}  // namespace

void scan_file(ScanEngineCore& core, ObjectRecord& record) { FileScan(core, record).run(); }

// Tries the record's module first and the standard cure when there is no module or the module asks
// for it. Success returns at once; the failures set their flag and meet at the cure-failed event,
// where the answer may turn them into a deletion.
CureResult cure_file(ScanEngineCore& core, const Match& match, uint32_t cure_mode) {
  ObjectRecord* record = current_record(core);
  bool standard = match.module == nullptr;
  bool failed = false;
  if (!standard) {
    switch (call_module(*match.module, core, kCallCure)) {
      case cure_answer::kCured:
        core.page.add_rflags(rf::kCured);
        return kCureDone;
      case cure_answer::kStandardCure:
        standard = true;
        // Tells the standard cure that a module handed the record over; without a module the
        // caller's cure_mode is passed on.
        cure_mode = 1;
        break;
      case cure_answer::kIncurable:
        core.page.add_rflags(rf::kIncurable);
        failed = true;
        break;
      case cure_answer::kNoModule:
        core.page.add_rflags(rf::kCureFailed);
        failed = true;
        break;
      default:
        core.page.add_rflags(rf::kUnknownAnswer);
        failed = true;
        break;
    }
  }
  if (standard) {
    uint16_t params[5];
    // The five words lie in bytes 24 to 33, right behind the method byte 23; copying them avoids
    // unaligned reads.
    std::memcpy(params, match.record + 24, sizeof params);
    const uint32_t answer = call_entry(
        core, kCureStdFile, {match.record[23], params[0], params[1], params[2], params[3], params[4], cure_mode});
    if (answer == cure_answer::kCured) {
      core.page.add_rflags(rf::kCured);
      return kCureDone;
    }
    core.page.add_rflags(answer == cure_answer::kIncurable ? rf::kIncurable : rf::kCureFailed);
    failed = true;
  }
  if (failed && raise(core, sev::kCureFailed, record) == kAnswerDelete) {
    core.page.add_rflags(rf::kDeleteRequested);
    return kCureDeleteAsked;
  }
  return kCureNotDone;
}

}  // namespace scan
