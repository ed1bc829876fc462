// NoDescriptorLeft: lowers the open-file limit to the lowest free
// descriptor, and restores it.
#include "common/testing/descriptor_shortage.h"

#include <fcntl.h>
#include <unistd.h>

NoDescriptorLeft::NoDescriptorLeft() {
  if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest_free < 0) return;
  close(lowest_free);
  rlimit lowered = saved_;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

NoDescriptorLeft::~NoDescriptorLeft() {
  if (ok_) setrlimit(RLIMIT_NOFILE, &saved_);
}
