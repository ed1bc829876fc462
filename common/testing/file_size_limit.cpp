// FileSizeLimit: lowers the file size limit with SIGXFSZ ignored, and
// restores both.
#include "common/testing/file_size_limit.h"

FileSizeLimit::FileSizeLimit(size_t bytes) {
  if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (sigaction(SIGXFSZ, &ignore, &saved_action_) != 0) return;
  rlimit lowered = saved_;
  lowered.rlim_cur = static_cast<rlim_t>(bytes);
  ok_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  if (!ok_) sigaction(SIGXFSZ, &saved_action_, nullptr);
}

FileSizeLimit::~FileSizeLimit() {
  if (!ok_) return;
  setrlimit(RLIMIT_FSIZE, &saved_);
  sigaction(SIGXFSZ, &saved_action_, nullptr);
}
