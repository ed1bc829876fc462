// One 32-bit i386 guest address space over the Unicorn emulator.
//
// Base code sees nothing of the host: every address it uses is a guest
// address, every handle a 32-bit value. The host owns all guest memory
// (mapped into the emulator with uc_mem_map_ptr), so the host reads and writes
// guest data without copies, and a forked child inherits it as it is.
//
// Nested calls (a callback that calls a module again) run on an emulator
// instance of their own, one per nesting level, all mapping the same memory:
// the emulator keeps one run state per instance, so a nested run must not
// disturb the run that waits for it.
//
// No C++ exception crosses the emulator: a callback that throws is caught in
// the hook, the run is stopped, and the exception is rethrown by `call` once
// the emulator has returned. A guest fault, an access outside mapped memory or
// a run past its budget ends the call with a failure status instead.
//
// No page is writable and executable at once (code pages are written while
// read/write and then made read/execute, flushing what was translated from
// them): the emulator we build tracks stores for translated code only on
// pages mapped executable, which keeps stores to data pages on its fast path.
// It also lets guest loads and stores run without the guest's registers
// written back to the emulator's memory first: no store ever restarts an
// instruction, no memory hook is set, and the registers of a call that
// faulted are never read (every call sets the ones it starts with).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/runtime/call_budget.h"

struct uc_struct;

namespace guest {

// Fixed guest addresses. The first 64 KB stay unmapped so that null and
// small bad pointers fault.
constexpr uint32_t kThunkBase = 0x00010000;  // callback thunks, stubs (read/execute)
constexpr uint32_t kThunkSize = 0x00004000;
constexpr uint32_t kConstBase = 0x00020000;  // read-only constant data
constexpr uint32_t kConstSize = 0x00001000;
constexpr uint32_t kPageAreaBase = 0x00100000;  // the core's page area (read/write)
constexpr uint32_t kStackLimit = 0x00200000;    // lowest stack byte
constexpr uint32_t kStackSize = 0x00100000;
constexpr uint32_t kStackTop = kStackLimit + kStackSize;
constexpr uint32_t kExecWindowBase = 0x01000000;  // executable chunks
constexpr uint32_t kExecWindowEnd = 0x10000000;
constexpr uint32_t kHeapWindowBase = 0x10000000;  // guest heap chunks
constexpr uint32_t kHeapWindowEnd = 0x50000000;

constexpr uint32_t kGuestPage = 4096;

enum Perm : uint32_t { kRead = 1, kWrite = 2, kExec = 4 };

// A bad guest pointer handed to a callback: the call fails like a guest fault.
class GuestFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class CallStatus {
  Ok,           // returned to the caller normally; eax holds the answer
  Fault,        // invalid access, CPU exception, bad pointer given to a callback
  Budget,       // ran past its budget
  Interrupted,  // stopped from outside (a cancelled or timed-out check)
  NoStack,      // nesting too deep for the guest stack
};

struct CallResult {
  CallStatus status = CallStatus::Ok;
  uint32_t eax = 0;
  std::string detail;  // what went wrong, for diagnostics
  bool ok() const { return status == CallStatus::Ok; }
};

class GuestSpace;

// What a callback sees of the call: its cdecl arguments on the guest stack.
class CallFrame {
 public:
  CallFrame(GuestSpace& space, uint32_t esp) : space_(space), esp_(esp) {}
  uint32_t arg(unsigned index) const;  // 32-bit argument `index` (from 0)
  uint32_t esp() const { return esp_; }
  GuestSpace& space() const { return space_; }

 private:
  GuestSpace& space_;
  uint32_t esp_;
};

using Callback = std::function<uint32_t(CallFrame&)>;

class GuestSpace {
 public:
  GuestSpace();
  ~GuestSpace();
  GuestSpace(const GuestSpace&) = delete;
  GuestSpace& operator=(const GuestSpace&) = delete;

  // Maps a host-owned block at a fixed guest address (address and size page
  // aligned; the host block must outlive the mapping). Memory both writable
  // and executable is refused (std::invalid_argument); map_anywhere then
  // returns 0 and protect false.
  void map_fixed(uint32_t address, uint32_t size, uint32_t perms, void* host);

  // Maps fresh zeroed memory somewhere in [window_base, window_end); returns
  // the guest address or 0 when no room or memory is left.
  uint32_t map_anywhere(uint32_t size, uint32_t perms, uint32_t window_base, uint32_t window_end);
  void unmap(uint32_t address);
  bool protect(uint32_t address, uint32_t perms);

  // Host view of [address, address + length) when it lies inside one mapped
  // region that allows `perms`; null otherwise.
  uint8_t* host_ptr(uint32_t address, uint32_t length, uint32_t perms = kRead);
  // Same, but throws GuestFault (for callbacks checking their arguments).
  uint8_t* checked_ptr(uint32_t address, uint32_t length, uint32_t perms = kRead);
  uint32_t read_u32(uint32_t address);  // GuestFault when unreadable
  // A NUL-terminated guest string of at most `max` characters (cut there).
  std::string read_string(uint32_t address, size_t max);
  // The text at `address` up to its NUL, `max` characters or the end of its
  // memory, whichever comes first; empty when unreadable. Never throws
  // GuestFault (for host code outside a module call).
  std::string bounded_string(uint32_t address, size_t max);

  // Registers a callback; returns the guest address of its thunk. Guest code
  // calls it with the cdecl convention and gets the answer in EAX.
  uint32_t add_callback(Callback callback);
  // Guest address of a function that returns 0 at once.
  uint32_t zero_stub() const { return kThunkBase + kZeroStubOffset; }
  // Places constant bytes in the read-only constant page; returns their address.
  uint32_t add_constant(std::span<const uint8_t> bytes);

  // Calls guest code at `entry` with cdecl arguments. Rethrows a host
  // exception raised by a callback during the call.
  CallResult call(uint32_t entry, std::span<const uint32_t> args);

  // CPU time of the calling thread that one top-level call may use, its
  // nested calls and the host work of its callbacks included; past it the
  // call fails with Budget. Large enough for an ordinary 100 MB attachment
  // on a slow machine, and still a bound on a module that never returns.
  static constexpr std::chrono::nanoseconds kDefaultBudget = std::chrono::seconds(60);
  void set_budget(std::chrono::nanoseconds cpu) { budget_limit_ = cpu; }
  std::chrono::nanoseconds budget() const { return budget_limit_; }
  // Ends the running call with Interrupted; safe in a signal handler and
  // from another thread, and does nothing while no call runs.
  void interrupt() noexcept { budget_.interrupt(); }
  int depth() const { return depth_; }

 private:
  struct Region {
    uint32_t address;
    uint32_t size;
    uint32_t perms;
    uint8_t* host;
    bool owned;  // mmap'ed by us
  };
  struct Engine;
  // Filled inside the emulator's hooks, so without allocating: the text of a
  // failure is made once the emulator has returned.
  struct Level {
    uint32_t esp = 0;            // guest stack pointer when it called out
    std::exception_ptr pending;  // host exception to rethrow
    std::exception_ptr fault;    // GuestFault of a callback
    CallStatus status = CallStatus::Ok;
    const char* reason = nullptr;  // static text
    uint32_t number = 0;           // CPU exception number
    uint32_t address = 0;          // where it happened
  };

  // A call returns to this address, which no region maps: the emulator stops
  // there before it fetches anything. An exit inside mapped memory would cost
  // a flush of the code translated at it after every run.
  static constexpr uint32_t kExitAddress = 0xFFFFF000;
  static constexpr uint32_t kHaltOffset = 0;      // hlt: ends a run as a fault
  static constexpr uint32_t kZeroStubOffset = 4;  // xor eax,eax; ret
  static constexpr uint32_t kFirstThunkOffset = 16;
  static constexpr uint32_t kThunkStride = 8;
  // Each level has an emulator instance of its own (about 1 GB of address
  // space for translated code); modules nest two or three levels deep.
  static constexpr int kMaxDepth = 8;

  uint8_t* map_owned(uint32_t address, uint32_t size, uint32_t perms);
  Engine& engine(int level);
  void flush_code(uint32_t address, uint32_t size);
  void map_into(Engine& engine, const Region& region);
  const Region* find_region(uint32_t address) const;
  void on_interrupt(int level, uint32_t intno) noexcept;
  void fail(int level, CallStatus status, const char* reason, uint32_t number = 0, uint32_t address = 0) noexcept;
  static std::string describe(const Level& state);

  std::map<uint32_t, Region> regions_;  // by guest address
  std::vector<std::unique_ptr<Engine>> engines_;
  std::vector<Level> levels_;
  std::vector<Callback> callbacks_;
  uint8_t* thunk_page_ = nullptr;  // host view of the thunk region
  uint8_t* const_page_ = nullptr;  // host view of the constant region
  uint32_t const_used_ = 0;
  std::chrono::nanoseconds budget_limit_ = kDefaultBudget;
  CallBudget budget_;
  int depth_ = 0;
};

}  // namespace guest
