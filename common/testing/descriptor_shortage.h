// A process that has no descriptor left, for as long as an object lives:
// how a failure of the process's own (EMFILE) is brought about in a test.
#pragma once

#include <sys/resource.h>

// The sanitizers' runtime checks memory through a pipe of its own (a throw,
// a virtual call): with no descriptor left it reports faults that are not
// there, so a test of a shortage skips itself under the sanitizers.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerRuntime = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizerRuntime = true;
#else
inline constexpr bool kSanitizerRuntime = false;
#endif
#else
inline constexpr bool kSanitizerRuntime = false;
#endif

// Lowers the soft open-file limit to the lowest free descriptor number, so
// that every new descriptor (socket, open, pipe) fails with EMFILE until a
// lower one is closed; the limit is put back when the object goes.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft();
  ~NoDescriptorLeft();
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};
