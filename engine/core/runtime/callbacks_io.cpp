// File and sector callbacks of link modules. A failed transfer gives 0 (and
// 0x8000 in "_RFlags" where the callback is specified to set it); a bad guest
// buffer fails the module call.
#include <algorithm>
#include <vector>

#include "engine/core/file/temp_file_manager.h"
#include "engine/core/runtime/callbacks.h"
#include "engine/core/runtime/callbacks_impl.h"
#include "engine/core/runtime/core.h"
#include "engine/core/runtime/events.h"

namespace {

// How many written bytes may pass before the platform is asked about room again.
constexpr uint32_t kWriteHookQuota = 1u << 20;
constexpr uint32_t kRFlagWriteLimit = 0x4000;

// Bytes written by modules since the platform was last asked about room.
uint64_t g_written_since_check = 0;

// The platform's disk space check; this platform never refuses.
bool platform_allows_write() { return true; }

// The handle is read from the page area at each call, so a changed field takes effect with the
// next transfer. Callers must be ready for null.
rt::ModuleFile* file_at(ScanEngineCore& core, uint32_t offset) { return core.files.get(core.page.u32(offset)); }

void io_failed(ScanEngineCore& core) { core.page.add_rflags(page::kRFlagIoFailed); }

// A short read is no failure: the smaller count is returned. `failed` is set for a missing file,
// even with count 0, and for a negative result of the read.
uint32_t read_into(ScanEngineCore& core, rt::ModuleFile* file, uint32_t buffer, uint32_t count, bool* failed) {
  *failed = false;
  // The buffer is checked before the file, so a bad one faults even when no file is open.
  uint8_t* host = count == 0 ? nullptr : core.space->checked_ptr(buffer, count, guest::kWrite);
  if (file == nullptr) {
    *failed = true;
    return 0;
  }
  if (count == 0) return 0;
  const int64_t done = file->read(host, count);
  if (done < 0) {
    *failed = true;
    return 0;
  }
  return uint32_t(done);
}

// Write through the write hook; false when refused or failed.
bool write_from(ScanEngineCore& core, rt::ModuleFile* file, uint32_t buffer, uint32_t count, uint32_t* written) {
  *written = 0;
  const uint8_t* host = count == 0 ? nullptr : core.space->checked_ptr(buffer, count, guest::kRead);
  // The bytes are counted toward the platform's quota first, so a write to a missing file counts
  // as well.
  if (!module_write_allowed(core, count) || file == nullptr) return false;
  if (count == 0) return true;
  const int64_t done = file->write(host, count);
  if (done < 0) return false;
  *written = uint32_t(done);
  // After a short write the result is false but `written` holds the part that went out; the
  // callbacks then set the failure flag and still return that part.
  return done == count;
}

// An answer of 0 can mean a failed seek or the start of the file; the caller cannot tell them
// apart.
uint32_t seek_or_zero(rt::ModuleFile* file, int64_t position, int origin) {
  if (file == nullptr) return 0;
  const int64_t at = file->seek(position, origin);
  return at < 0 ? 0 : uint32_t(at);
}

using Frame = guest::CallFrame;

uint32_t cb_read(ScanEngineCore& core, Frame& f) {
  // An exhausted limit raises the stop flag here but the read still goes on, unlike in "__P_Read"
  // and "__V_Read", which return 0.
  if (core.work->write_limit_exhausted()) core.work->set_stop_flag(1);
  bool failed;
  return read_into(core, file_at(core, page::kFileHandle), f.arg(0), f.arg(1), &failed);
}

uint32_t cb_write(ScanEngineCore& core, Frame& f) {
  // The full count is charged before anything is written. A refusal has set its own flag already,
  // so the transfer failure flag is not added.
  if (!charge_module_write(core, f.arg(1))) return 0;
  uint32_t written;
  if (!write_from(core, file_at(core, page::kFileHandle), f.arg(0), f.arg(1), &written)) io_failed(core);
  return written;
}

// The position is taken as unsigned: 0xFFFFFFFC is an offset just below 4 GiB, while in "__LSeek"
// the same argument means -4.
uint32_t cb_seek(ScanEngineCore& core, Frame& f) { return seek_or_zero(file_at(core, page::kFileHandle), f.arg(0), 0); }

uint32_t cb_lseek(ScanEngineCore& core, Frame& f) {
  return seek_or_zero(file_at(core, page::kFileHandle), int32_t(f.arg(0)), int(f.arg(1)));
}

uint32_t cb_ch_size(ScanEngineCore& core, Frame& f) {
  rt::ModuleFile* file = file_at(core, page::kFileHandle);
  const uint32_t length = f.arg(0);
  // The file is first moved to the new length, so after success the position stands at its end.
  if (file == nullptr || file->seek(length, 0) < 0 || !file->truncate(length)) {
    io_failed(core);
    return 0;
  }
  return 1;
}

// Replaces the content of the first file with that of the second, from start to start. The answer
// is reversed against the other callbacks: 0 for success, 1 for failure. Chunks written before a
// failure stay in the target.
uint32_t cb_copy_p_file(ScanEngineCore& core, Frame&) {
  rt::ModuleFile* target = file_at(core, page::kFileHandle);
  rt::ModuleFile* source = file_at(core, page::kSecondHandle);
  std::vector<uint8_t> chunk(65536);
  bool ok = target != nullptr && source != nullptr && source->seek(0, 0) == 0 && target->seek(0, 0) == 0;
  uint64_t copied = 0;
  while (ok) {
    const int64_t got = source->read(chunk.data(), uint32_t(chunk.size()));
    if (got <= 0) {
      // Reading 0 bytes is the normal end of the source; a negative result is an error.
      ok = got == 0;
      break;
    }
    // The order matters: a chunk must pass the limit, then the platform, before it is written. A
    // short write ends the copy as a failure.
    ok = charge_module_write(core, uint32_t(got)) && module_write_allowed(core, uint32_t(got)) &&
         target->write(chunk.data(), uint32_t(got)) == got;
    copied += uint64_t(got);
  }
  // Cutting removes what a longer target had beyond the copy. A source of 100,000 bytes goes over
  // as 65,536 and 34,464, and the target is cut to 100,000.
  if (ok) ok = copied <= 0xFFFFFFFFu && target->truncate(uint32_t(copied));
  if (!ok) {
    io_failed(core);
    return 1;
  }
  return 0;
}

uint32_t cb_p_read(ScanEngineCore& core, Frame& f) {
  if (core.work->write_limit_exhausted()) {
    core.work->set_stop_flag(1);
    return 0;
  }
  bool failed;
  // Only the low 16 bits of the count are used, so 0x10000 asks for no bytes.
  const uint32_t done = read_into(core, file_at(core, page::kSecondHandle), f.arg(0), f.arg(1) & 0xFFFF, &failed);
  if (failed) io_failed(core);
  return done;
}

uint32_t cb_p_seek(ScanEngineCore& core, Frame& f) {
  return seek_or_zero(file_at(core, page::kSecondHandle), int32_t(f.arg(0)), int(f.arg(1)));
}

uint32_t cb_v_read(ScanEngineCore& core, Frame& f) {
  work::WorkArea& work = *core.work;
  if (work.write_limit_exhausted()) {
    work.set_stop_flag(1);
    return 0;
  }
  bool failed;
  const uint32_t done = read_into(core, file_at(core, page::kOutputHandle), f.arg(0), f.arg(1) & 0xFFFF, &failed);
  if (failed) {
    io_failed(core);
    return 0;
  }
  // Bytes read back are credited to the limit: with 1000 left, reading 200 makes it 1200. A limit
  // of 0 means none is set, and adding to it would create one.
  if (work.write_limit() != 0) work.set_write_limit(work.write_limit() + done);
  return done;
}

uint32_t cb_v_write(ScanEngineCore& core, Frame& f) {
  // The count is cut to 16 bits before the charge, so what is charged is what is then written.
  const uint32_t count = f.arg(1) & 0xFFFF;
  if (!charge_module_write(core, count)) return 0;
  uint32_t written;
  if (!write_from(core, file_at(core, page::kOutputHandle), f.arg(0), count, &written)) io_failed(core);
  return written;
}

uint32_t cb_v_seek(ScanEngineCore& core, Frame& f) {
  return seek_or_zero(file_at(core, page::kOutputHandle), int32_t(f.arg(0)), int(f.arg(1)));
}

uint32_t sector_bytes(ScanEngineCore& core, uint32_t count) {
  // The count is at most 65,535 sectors; the size of one comes from the host's hooks.
  const uint32_t size = (count & 0xFFFF) * core.hooks.sector_size;
  return size;
}

uint32_t cb_read_13(ScanEngineCore& core, Frame& f) {
  core.raise(ev::kYield, core.current_object);
  const uint16_t cx = uint16_t(f.arg(1));
  const uint16_t head = uint16_t(f.arg(2));
  const uint16_t count = uint16_t(f.arg(3));
  const uint32_t size = sector_bytes(core, count);
  uint8_t* host = core.space->checked_ptr(f.arg(4), size, guest::kWrite);
  const bool ok = core.hooks.sectors_chs && core.hooks.sectors_chs(cx, head, count, host, size, false);
  // A failed read sets the flag only for cx 1 and head 0; elsewhere the answer 0 is the only sign.
  // A host without the sector hook counts as failed.
  if (!ok && cx == 1 && head == 0) io_failed(core);
  return ok ? 1 : 0;
}

uint32_t cb_write_13(ScanEngineCore& core, Frame& f) {
  core.raise(ev::kYield, core.current_object);
  const uint16_t count = uint16_t(f.arg(3));
  const uint32_t size = sector_bytes(core, count);
  uint8_t* host = core.space->checked_ptr(f.arg(4), size, guest::kRead);
  const bool ok =
      core.hooks.sectors_chs && core.hooks.sectors_chs(uint16_t(f.arg(1)), uint16_t(f.arg(2)), count, host, size, true);
  // Unlike a read, a failed write sets the flag wherever it was aimed.
  if (!ok) io_failed(core);
  return ok ? 1 : 0;
}

uint32_t cb_read_25(ScanEngineCore& core, Frame& f) {
  core.raise(ev::kYield, core.current_object);
  const uint32_t first = f.arg(1);
  const uint16_t count = uint16_t(f.arg(2));
  const uint32_t size = sector_bytes(core, count);
  uint8_t* host = core.space->checked_ptr(f.arg(3), size, guest::kWrite);
  const bool ok = core.hooks.sectors_lba && core.hooks.sectors_lba(first, count, host, size, false);
  // As in "__Read_13", only a failure at the very first sector sets the flag.
  if (!ok && first == 0) io_failed(core);
  return ok ? 1 : 0;
}

uint32_t cb_write_26(ScanEngineCore& core, Frame& f) {
  core.raise(ev::kYield, core.current_object);
  const uint16_t count = uint16_t(f.arg(2));
  const uint32_t size = sector_bytes(core, count);
  uint8_t* host = core.space->checked_ptr(f.arg(3), size, guest::kRead);
  const bool ok = core.hooks.sectors_lba && core.hooks.sectors_lba(f.arg(1), count, host, size, true);
  if (!ok) io_failed(core);
  return ok ? 1 : 0;
}

}  // namespace

bool module_write_allowed(ScanEngineCore& core, uint32_t count) {
  g_written_since_check += count;
  // Exactly 1 MiB still passes without a question; the next byte brings one.
  if (g_written_since_check <= kWriteHookQuota) return true;
  if (!platform_allows_write()) {
    core.page.add_rflags(kRFlagWriteLimit);
    core.work->set_write_limit_flag(1);
    return false;
  }
  // Counting starts again only after a yes. A refusal returns earlier and keeps the sum, so the
  // next write would ask again.
  g_written_since_check = 0;
  return true;
}

bool charge_module_write(ScanEngineCore& core, uint32_t count) {
  work::WorkArea& work = *core.work;
  auto refuse = [&core, &work] {
    // A negative limit means exhausted, so every later charge is refused at once.
    work.set_write_limit(-1);
    work.set_stop_flag(1);
    core.page.add_rflags(kRFlagWriteLimit);
    return false;
  };
  int64_t limit = work.write_limit();
  if (limit < 0) return refuse();
  if (limit != 0) {
    limit -= count;
    // Since 0 stands for no limit, a limit used up exactly is stored as -1. With 100 left, a write
    // of 100 stores -1 and one of 150 stores -50; both still pass, and the next is refused.
    work.set_write_limit(limit == 0 ? -1 : limit);
  }
  if (core.temp_ceiling != 0) {
    const uint64_t alive = zumio::TempFileManager().temp_bytes();
    // Only temporary bytes added since the start count. If fewer are alive now than then, the
    // difference is taken as 0 instead of wrapping around.
    const uint64_t ours = alive > core.temp_bytes_at_start ? alive - core.temp_bytes_at_start : 0;
    // With a ceiling of 1000 and 700 bytes in use, a write of 300 passes and one of 301 is
    // refused.
    if (ours + count > core.temp_ceiling) return refuse();
  }
  return true;
}

const std::vector<NamedCallback>& io_callbacks() {
  // Built at the first call and kept, so the returned reference stays valid. The order of the
  // entries is the order of registration.
  static const std::vector<NamedCallback> table = {
      {"__Read", cb_read},       {"__Write", cb_write},
      {"__Seek", cb_seek},       {"__Ch_Size", cb_ch_size},
      {"__Read_13", cb_read_13}, {"__Write_13", cb_write_13},
      {"__Read_25", cb_read_25}, {"__Write_26", cb_write_26},
      {"__LSeek", cb_lseek},     {"__Copy_P_File", cb_copy_p_file},
      {"__P_Read", cb_p_read},   {"__P_Seek", cb_p_seek},
      {"__V_Read", cb_v_read},   {"__V_Write", cb_v_write},
      {"__V_Seek", cb_v_seek},
  };
  return table;
}
