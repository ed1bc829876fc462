// GuestSpace: mappings, protections, thunks, and runs of guest code with the
// emulator's faults turned into failed calls.
#include "engine/core/runtime/guest_space.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "engine/core/file/system_failure.h"

namespace guest {
namespace {

// int 0x80; ret -- the interrupt hook recognises the thunk by its address.
constexpr uint8_t kThunkCode[] = {0xCD, 0x80, 0xC3, 0x90, 0x90, 0x90, 0x90, 0x90};
constexpr uint8_t kZeroStubCode[] = {0x31, 0xC0, 0xC3};  // xor eax,eax; ret
constexpr uint8_t kHlt = 0xF4;

// For example 17 with unit 16 gives 32. The sum value + unit - 1 must fit in 32 bits.
uint32_t round_up(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

// The emulator tracks guest stores for translated code on executable pages
// only, and lets loads and stores skip writing the registers back, which a
// store into translated code would need: no page may be both.
bool writable_and_executable(uint32_t perms) { return (perms & kWrite) != 0 && (perms & kExec) != 0; }

// Each emulator instance maps a translation buffer of 1 GiB (the emulator's
// default on 64-bit hosts) when it starts, and ends the process when that
// mapping fails. An instance is started only when a mapping of that size,
// and some more for the rest of it, can be made at that moment: short of
// that (an address space limit), the call fails for want of memory instead.
constexpr size_t kEmulatorBytes = (size_t{1} << 30) + (size_t{64} << 20);

bool room_for_emulator() {
  // The probe touches no page, so it takes address space only, and it is released before uc_open
  // maps its own buffer.
  void* probe = mmap(nullptr, kEmulatorBytes, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, kEmulatorBytes);
  return true;
}

// Notes the shortage as a system failure before throwing; when an emulator is being set up, call
// catches the exception and returns a failed result.
[[noreturn]] void no_memory() {
  zumio::NoteSystemFailure(ENOMEM);
  throw std::bad_alloc();
}

}  // namespace

// One emulator for one nesting level. Its address is the user data of the interrupt hook, so the
// object must not move; the destructor also closes an instance whose setup stopped halfway.
struct GuestSpace::Engine {
  GuestSpace* space = nullptr;
  int level = 0;
  uc_engine* uc = nullptr;
  ~Engine() {
    if (uc != nullptr) uc_close(uc);
  }
};

// The slot at esp holds the return address, so argument 0 is at esp + 4 and argument 2 at esp +
// 12.
uint32_t CallFrame::arg(unsigned index) const { return space_.read_u32(esp_ + 4 + 4 * index); }

// The base regions are made before any emulator exists; engine() maps them into each one it
// starts. levels_ gets its full size here, so the code that runs during a call can index it
// without growing it.
GuestSpace::GuestSpace() : levels_(kMaxDepth) {
  thunk_page_ = map_owned(kThunkBase, kThunkSize, kRead | kWrite);
  const_page_ = map_owned(kConstBase, kConstSize, kRead);
  uint8_t* stack = map_owned(kStackLimit, kStackSize, kRead | kWrite);
  if (thunk_page_ == nullptr || const_page_ == nullptr || stack == nullptr) throw std::bad_alloc();
  thunk_page_[kHaltOffset] = kHlt;
  std::memcpy(thunk_page_ + kZeroStubOffset, kZeroStubCode, sizeof kZeroStubCode);
  // The stubs are written first, because a region may not be writable and executable together.
  protect(kThunkBase, kRead | kExec);
}

GuestSpace::~GuestSpace() {
  // The emulators hold pointers into the regions' host memory, so they close before it is
  // unmapped.
  engines_.clear();
  for (auto& [address, region] : regions_) {
    if (region.owned) munmap(region.host, region.size);
  }
}

uint8_t* GuestSpace::map_owned(uint32_t address, uint32_t size, uint32_t perms) {
  if (writable_and_executable(perms)) return nullptr;
  // The host side stays readable and writable whatever the guest may do; perms bind only the
  // emulators and the checks of host_ptr. This is how the constant page can be filled while the
  // guest sees it as read-only.
  void* host = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (host == MAP_FAILED) {
    zumio::NoteSystemFailure(errno);
    return nullptr;
  }
  Region region{address, size, perms, static_cast<uint8_t*>(host), true};
  for (auto& engine : engines_) {
    if (uc_mem_map_ptr(engine->uc, address, size, perms, host) != UC_ERR_OK) {
      // The region must exist in all emulators or in none, so those before the failing one give it
      // back.
      for (auto& undo : engines_) {
        if (undo == engine) break;
        uc_mem_unmap(undo->uc, address, size);
      }
      munmap(host, size);
      return nullptr;
    }
  }
  regions_.emplace(address, region);
  return region.host;
}

// The memory stays the caller's: it must outlive the mapping, and neither unmap nor the destructor
// releases it.
void GuestSpace::map_fixed(uint32_t address, uint32_t size, uint32_t perms, void* host) {
  if (writable_and_executable(perms)) throw std::invalid_argument("guest memory both writable and executable");
  Region region{address, size, perms, static_cast<uint8_t*>(host), false};
  for (auto& engine : engines_) map_into(*engine, region);
  regions_.emplace(address, region);
}

// Takes the first gap in the window that is large enough. With regions at pages 0 to 2 and from
// page 5 on, a request for two pages gets page 3. A region that starts below the window is not
// looked at, so none may reach into it.
uint32_t GuestSpace::map_anywhere(uint32_t size, uint32_t perms, uint32_t window_base, uint32_t window_end) {
  if (size == 0 || size > window_end - window_base) return 0;
  size = round_up(size, kGuestPage);
  // Kept in 64 bits so that a candidate plus its size can pass 4 GiB without wrapping.
  uint64_t candidate = window_base;
  for (auto it = regions_.lower_bound(window_base); it != regions_.end() && it->first < window_end; ++it) {
    if (it->first >= candidate + size) break;
    candidate = uint64_t(it->first) + it->second.size;
  }
  if (candidate + size > window_end) return 0;
  return map_owned(uint32_t(candidate), size, perms) != nullptr ? uint32_t(candidate) : 0;
}

// Accepts only the start address of a region and removes the whole region; other addresses are
// ignored.
void GuestSpace::unmap(uint32_t address) {
  auto it = regions_.find(address);
  if (it == regions_.end()) return;
  const uint32_t size = it->second.size;
  // Code translated from these pages must not outlive them: another chunk may
  // be mapped at the same address later.
  if ((it->second.perms & kExec) != 0) flush_code(address, size);
  // The emulators let go of the host memory before munmap takes it away.
  for (auto& engine : engines_) uc_mem_unmap(engine->uc, address, size);
  if (it->second.owned) munmap(it->second.host, size);
  regions_.erase(it);
}

bool GuestSpace::protect(uint32_t address, uint32_t perms) {
  auto it = regions_.find(address);
  if (it == regions_.end() || writable_and_executable(perms)) return false;
  for (auto& engine : engines_) {
    if (uc_mem_protect(engine->uc, address, it->second.size, perms) != UC_ERR_OK) return false;
  }
  // Flushes when the region was executable or becomes so, since its bytes may be rewritten in
  // between, as add_callback does with the thunk page.
  if (((it->second.perms | perms) & kExec) != 0) flush_code(address, it->second.size);
  it->second.perms = perms;
  return true;
}

void GuestSpace::flush_code(uint32_t address, uint32_t size) {
  // The end is computed in 64 bits, so a region that reaches 4 GiB does not wrap to 0.
  for (auto& engine : engines_) uc_ctl_remove_cache(engine->uc, uint64_t(address), uint64_t(address) + size);
}

const GuestSpace::Region* GuestSpace::find_region(uint32_t address) const {
  // upper_bound gives the first region that starts above the address, so only the one before it
  // can contain it. With a region from 0x1000 to 0x2000 and another at 0x4000, address 0x2500
  // picks the first and fails the end check. This relies on regions not overlapping.
  auto it = regions_.upper_bound(address);
  if (it == regions_.begin()) return nullptr;
  --it;
  const Region& region = it->second;
  if (uint64_t(address) >= uint64_t(region.address) + region.size) return nullptr;
  return &region;
}

// The range must lie in a single region, because regions adjacent in the guest need not be
// adjacent in host memory. With perms 0 only the mapping is checked, which lets the host reach
// pages closed to the guest.
uint8_t* GuestSpace::host_ptr(uint32_t address, uint32_t length, uint32_t perms) {
  const Region* region = find_region(address);
  if (region == nullptr || (region->perms & perms) != perms) return nullptr;
  if (uint64_t(address) + length > uint64_t(region->address) + region->size) return nullptr;
  return region->host + (address - region->address);
}

// For callers that cannot go on without the buffer: the exception reaches on_interrupt, which ends
// the guest call as failed.
uint8_t* GuestSpace::checked_ptr(uint32_t address, uint32_t length, uint32_t perms) {
  uint8_t* host = host_ptr(address, length, perms);
  if (host == nullptr) {
    throw GuestFault("bad guest buffer " + std::to_string(address) + "+" + std::to_string(length));
  }
  return host;
}

uint32_t GuestSpace::read_u32(uint32_t address) {
  uint32_t value;
  std::memcpy(&value, checked_ptr(address, 4), 4);
  return value;
}

std::string GuestSpace::read_string(uint32_t address, size_t max) {
  const Region* region = find_region(address);
  if (region == nullptr || (region->perms & kRead) == 0) throw GuestFault("bad guest string");
  const uint8_t* start = region->host + (address - region->address);
  size_t available = uint64_t(region->address) + region->size - address;
  size_t limit = available < max ? available : max;
  const void* nul = std::memchr(start, 0, limit);
  if (nul != nullptr)
    return std::string(reinterpret_cast<const char*>(start), static_cast<const uint8_t*>(nul) - start);
  // Reaching max without a zero byte merely cuts the string, but reaching the end of the region
  // first is a fault. With max 4096 and 10 bytes left, none of them zero, this throws.
  if (limit < max) throw GuestFault("guest string runs off its memory");
  return std::string(reinterpret_cast<const char*>(start), limit);
}

// Like read_string, but an unreadable address gives an empty string and an unterminated one is cut
// where its region ends.
std::string GuestSpace::bounded_string(uint32_t address, size_t max) {
  const Region* region = find_region(address);
  if (region == nullptr || (region->perms & kRead) == 0) return {};
  const char* start = reinterpret_cast<const char*>(region->host + (address - region->address));
  const size_t available = uint64_t(region->address) + region->size - address;
  return std::string(start, strnlen(start, available < max ? available : max));
}

uint32_t GuestSpace::add_callback(Callback callback) {
  // The offset follows from the callback's index, and on_interrupt turns it back into that index.
  // Callbacks may therefore only be appended, never removed or reordered.
  uint32_t offset = kFirstThunkOffset + uint32_t(callbacks_.size()) * kThunkStride;
  if (offset + kThunkStride > kThunkSize) throw std::length_error("too many guest callbacks");
  // Written while the guest cannot execute it, then executable again (which
  // drops what was translated from it).
  if (!protect(kThunkBase, kRead | kWrite)) throw std::runtime_error("thunk page not writable");
  std::memcpy(thunk_page_ + offset, kThunkCode, sizeof kThunkCode);
  if (!protect(kThunkBase, kRead | kExec)) throw std::runtime_error("thunk page not executable");
  callbacks_.push_back(std::move(callback));
  return kThunkBase + offset;
}

uint32_t GuestSpace::add_constant(std::span<const uint8_t> bytes) {
  // Each constant starts on a 16-byte boundary: after 20 used bytes the next one begins at 32.
  uint32_t offset = round_up(const_used_, 16);
  if (bytes.size() > kConstSize - offset) throw std::length_error("constant page full");
  std::memcpy(const_page_ + offset, bytes.data(), bytes.size());
  const_used_ = offset + uint32_t(bytes.size());
  return kConstBase + offset;
}

void GuestSpace::map_into(Engine& engine, const Region& region) {
  uc_err err = uc_mem_map_ptr(engine.uc, region.address, region.size, region.perms, region.host);
  if (err == UC_ERR_NOMEM || err == UC_ERR_RESOURCE) no_memory();
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("guest map failed: ") + uc_strerror(err));
}

// Starts emulators only when a depth is first reached and keeps them for later calls. References
// stay valid while the vector grows, since it holds pointers.
GuestSpace::Engine& GuestSpace::engine(int level) {
  while (int(engines_.size()) <= level) {
    auto engine = std::make_unique<Engine>();
    engine->space = this;
    engine->level = int(engines_.size());
    if (!room_for_emulator() || uc_open(UC_ARCH_X86, UC_MODE_32, &engine->uc) != UC_ERR_OK) no_memory();
    // A new emulator catches up on the existing regions here; later mappings reach it through the
    // loops over engines_.
    for (auto& [address, region] : regions_) map_into(*engine, region);
    uc_hook hook;
    // The hooks run inside the emulator's C frames: nothing may throw there.
    auto on_intr = +[](uc_engine*, uint32_t intno, void* user) noexcept {
      auto* self = static_cast<Engine*>(user);
      self->space->on_interrupt(self->level, intno);
    };
    // A range whose begin lies above its end makes the hook apply to all addresses.
    if (uc_hook_add(engine->uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_intr), engine.get(), 1, 0) !=
        UC_ERR_OK) {
      throw std::runtime_error("uc_hook_add failed");
    }
    // Added only when complete, so an emulator whose setup threw is closed and the next call tries
    // again.
    engines_.push_back(std::move(engine));
  }
  return *engines_[level];
}

void GuestSpace::fail(int level, CallStatus status, const char* reason, uint32_t number, uint32_t address) noexcept {
  Level& state = levels_[level];
  // The first reason is kept, and later ones from the same run do not replace it; the stop is
  // requested in either case.
  if (state.status == CallStatus::Ok && !state.pending) {
    state.status = status;
    state.reason = reason;
    state.number = number;
    state.address = address;
  }
  uc_emu_stop(engines_[level]->uc);
}

std::string GuestSpace::describe(const Level& state) {
  // A stored guest fault carries its own message, which takes precedence over the general reason.
  if (state.fault) {
    try {
      std::rethrow_exception(state.fault);
    } catch (const std::exception& fault) {
      return fault.what();
    }
  }
  std::string text = state.reason != nullptr ? state.reason : "call failed";
  // Gives text such as "CPU exception 6 at 4198400", in decimal.
  if (state.address != 0) text += " " + std::to_string(state.number) + " at " + std::to_string(state.address);
  return text;
}

void GuestSpace::on_interrupt(int level, uint32_t intno) noexcept {
  uc_engine* uc = engines_[level]->uc;
  uint32_t eip = 0;
  uc_reg_read(uc, UC_X86_REG_EIP, &eip);
  // EIP already stands behind the two-byte int instruction, so eip - 2 is the start of the thunk.
  // For callback 3 the difference is 3 * kThunkStride. A smaller EIP would wrap around, which the
  // lower bound in the next check rejects.
  uint32_t thunk = eip - 2 - kThunkBase - kFirstThunkOffset;
  if (intno != 0x80 || eip < kThunkBase + kFirstThunkOffset + 2 || thunk % kThunkStride != 0 ||
      thunk / kThunkStride >= callbacks_.size()) {
    fail(level, CallStatus::Fault, "CPU exception", intno, eip);
    return;
  }
  try {
    uint32_t esp = 0;
    uc_reg_read(uc, UC_X86_REG_ESP, &esp);
    // Kept for a call that the callback may make: its frame is placed below this stack pointer.
    levels_[level].esp = esp;
    CallFrame frame(*this, esp);
    uint32_t answer = callbacks_[thunk / kThunkStride](frame);
    // The thunk's ret then returns to the guest caller with the answer in EAX.
    uc_reg_write(uc, UC_X86_REG_EAX, &answer);
    // The budget ran out in the callback, or in a call it nested: this level
    // ends too.
    if (budget_.interrupted())
      fail(level, CallStatus::Interrupted, "call interrupted");
    else if (budget_.spent())
      fail(level, CallStatus::Budget, "budget exhausted");
  } catch (const GuestFault&) {
    Level& state = levels_[level];
    if (state.status == CallStatus::Ok && !state.pending) state.fault = std::current_exception();
    fail(level, CallStatus::Fault, "bad guest pointer");
  } catch (...) {
    // Any other exception may not cross the emulator's C frames, so it is stored here and thrown
    // again by call after the run has ended.
    levels_[level].pending = std::current_exception();
    uc_emu_stop(uc);
  }
}

// Runs a guest function to its return on the emulator of the current depth. Callbacks may call it
// again, which uses the next level. Guest failures come back as a status, while a host exception
// from a callback is thrown on to the caller.
CallResult GuestSpace::call(uint32_t entry, std::span<const uint32_t> args) {
  if (depth_ >= kMaxDepth) return {CallStatus::NoStack, 0, "calls nested too deep"};
  const int level = depth_;
  Engine* instance = nullptr;
  try {
    instance = &engine(level);
  } catch (const std::exception& error) {
    return {CallStatus::Fault, 0, std::string("no emulator for the call: ") + error.what()};
  }
  Engine& eng = *instance;
  // A nested call runs below the stack of the call that waits for it, which
  // base code may have pointed anywhere.
  uint32_t esp = kStackTop;
  if (level > 0) {
    const uint32_t caller = levels_[level - 1].esp;
    // The unsigned value comes from the guest, so it is checked before a frame is placed relative
    // to it.
    if (caller < kStackLimit || caller > kStackTop) {
      return {CallStatus::NoStack, 0, "guest stack pointer off the stack"};
    }
    // Leaves a gap of 256 bytes below the waiting call's stack pointer.
    esp = caller - 256;
  }
  esp &= ~15u;
  // Room for the return address, the arguments and 4096 bytes for the function itself: three
  // arguments need 16 + 4096 = 4112.
  const uint64_t needed = 4 * (uint64_t(args.size()) + 1) + 4096;
  if (esp < kStackLimit || esp - kStackLimit < needed) return {CallStatus::NoStack, 0, "guest stack exhausted"};
  esp -= uint32_t(4 * (args.size() + 1));
  uint8_t* frame = host_ptr(esp, uint32_t(4 * (args.size() + 1)), kWrite);
  if (frame == nullptr) return {CallStatus::NoStack, 0, "guest stack unmapped"};
  const uint32_t exit = kExitAddress;
  // The lowest slot is the return address, with the arguments above it in order as cdecl expects.
  // Returning to kExitAddress is what ends the run.
  std::memcpy(frame, &exit, 4);
  if (!args.empty()) std::memcpy(frame + 4, args.data(), 4 * args.size());

  const uint32_t zero = 0;
  const uint32_t eflags = 0x202;
  for (int reg : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI,
                  UC_X86_REG_EBP}) {
    // The emulator is reused, so registers and flags are reset and nothing carries over from its
    // previous run.
    uc_reg_write(eng.uc, reg, &zero);
  }
  uc_reg_write(eng.uc, UC_X86_REG_EFLAGS, &eflags);
  uc_reg_write(eng.uc, UC_X86_REG_ESP, &esp);

  // The top level's budget covers the levels it nests; the timer stops the
  // innermost run.
  struct BudgetScope {
    CallBudget& budget;
    bool top;
    uc_struct* outer;
    // Runs on each way out, thrown exceptions included, and makes the outer run the timer's target
    // again.
    ~BudgetScope() {
      budget.set_running(outer);
      if (top) budget.stop();
    }
  } scope{budget_, level == 0, budget_.running()};
  // Only the outermost call starts the budget; nested calls use up what is left of it.
  if (level == 0 && !budget_.start(budget_limit_)) return {CallStatus::Fault, 0, "no budget timer for the call"};
  levels_[level] = Level{};
  budget_.set_running(eng.uc);
  // Raised for the run alone, so that a callback's nested call picks the next level.
  ++depth_;
  uc_err err = uc_emu_start(eng.uc, entry, exit, 0, 0);
  --depth_;
  // Taken out and reset before any result is built, so the level keeps no stored exception for
  // later.
  Level state = std::move(levels_[level]);
  levels_[level] = Level{};
  // In a nested call this throws into the outer callback; if that lets it pass, on_interrupt
  // stores it again, and so it climbs level by level to the outermost caller.
  if (state.pending) std::rethrow_exception(state.pending);
  if (state.status != CallStatus::Ok) return {state.status, 0, describe(state)};
  uint32_t eip = 0;
  uint32_t eax = 0;
  uc_reg_read(eng.uc, UC_X86_REG_EIP, &eip);
  uc_reg_read(eng.uc, UC_X86_REG_EAX, &eax);
  // A call that returned is done, even if its budget ran out on the way back.
  if (err == UC_ERR_OK && eip == exit) return {CallStatus::Ok, eax, {}};
  // Asked before err, so that a run stopped by the timer is reported as interrupted or out of
  // budget rather than as an emulator fault.
  if (budget_.interrupted()) return {CallStatus::Interrupted, 0, "call interrupted"};
  if (budget_.spent()) return {CallStatus::Budget, 0, "budget exhausted"};
  if (err != UC_ERR_OK) return {CallStatus::Fault, 0, uc_strerror(err)};
  // The emulator reported no error but did not stop at the exit address, so EAX holds no answer.
  return {CallStatus::Fault, 0, "stopped before returning"};
}

}  // namespace guest
