/*
 * Serves a descriptor's bytes as an input stream, refilling one fixed buffer with a single read
 * whenever the stream has used it up and keeping the errno of a failed read.
 */
#include "gateway/queue/data_file_reader.h"

#include <cerrno>
#include <utility>

#include "common/fd_io.h"

namespace {
constexpr size_t kBufferSize = 16384;
}  // namespace

DataFileReader::Buffer::Buffer() : space_(kBufferSize) { setg(space_.data(), space_.data(), space_.data()); }

DataFileReader::Buffer::int_type DataFileReader::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // An error sticks: after a failed read the descriptor is not read again.
  if (!fd.ok() || error != 0) return traits_type::eof();
  const ssize_t got = ReadSome(fd.get(), space_.data(), space_.size());
  if (got < 0) {
    // The stream sees an end; Failed() tells it from the file's own.
    error = errno != 0 ? errno : EIO;
    return traits_type::eof();
  }
  if (got == 0) return traits_type::eof();
  setg(space_.data(), space_.data(), space_.data() + got);
  return traits_type::to_int_type(*gptr());
}

DataFileReader::DataFileReader(UniqueFd fd) : std::istream(nullptr) {
  // The base is built before buffer_, so it starts with no buffer; rdbuf attaches it and clears
  // the badbit the null one set.
  rdbuf(&buffer_);
  buffer_.fd = std::move(fd);
  if (buffer_.fd.ok()) return;
  buffer_.error = EBADF;
  setstate(std::ios::failbit);
}
