// Whole-buffer reads and writes on a blocking descriptor (retried on EINTR
// and short transfers), for the status pipe of a forked server and copies.
#pragma once

#include <cstddef>

// False on an error or an early end of the data.
bool WriteAllFd(int fd, const void* data, size_t length);
bool ReadAllFd(int fd, void* data, size_t length);
