#include "gateway/queue/temp_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_io.h"

namespace {
constexpr size_t kBufferSize = 16384;
}  // namespace

TempFileWriter::Buffer::Buffer() : space_(kBufferSize) { setp(space_.data(), space_.data() + space_.size()); }

bool TempFileWriter::Buffer::Drain() {
  const size_t size = static_cast<size_t>(pptr() - pbase());
  setp(space_.data(), space_.data() + space_.size());
  if (error != 0) return false;
  if (!fd.ok()) {
    error = EBADF;
    return false;
  }
  if (size > 0 && !WriteAll(fd.get(), space_.data(), size)) {
    error = errno != 0 ? errno : EIO;
    return false;
  }
  written += static_cast<std::streamoff>(size);
  return true;
}

TempFileWriter::Buffer::int_type TempFileWriter::Buffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int TempFileWriter::Buffer::sync() { return Drain() ? 0 : -1; }

TempFileWriter::Buffer::pos_type TempFileWriter::Buffer::seekoff(off_type off, std::ios_base::seekdir way,
                                                                 std::ios_base::openmode which) {
  if (off != 0 || way != std::ios_base::cur || (which & std::ios_base::out) == 0) return pos_type(off_type(-1));
  return pos_type(written + (pptr() - pbase()));
}

TempFileWriter::TempFileWriter() : std::ostream(nullptr) { rdbuf(&buffer_); }

TempFileWriter::~TempFileWriter() { Close(); }

bool TempFileWriter::Open(const std::string& path) {
  if (is_open()) Close();
  path_ = path;
  clear();
  buffer_.error = 0;
  buffer_.written = 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    buffer_.error = errno;
    setstate(std::ios::badbit);
    return false;
  }
  buffer_.fd.reset(fd);
  return true;
}

bool TempFileWriter::Close() {
  if (!is_open()) {
    if (buffer_.error == 0 && !path_.empty()) buffer_.error = EBADF;
    return false;
  }
  bool ok = buffer_.Drain();
  if (ok) {
    const off_t length = lseek(buffer_.fd.get(), 0, SEEK_CUR);
    ok = length >= 0 && ftruncate(buffer_.fd.get(), length) == 0;
    if (!ok) buffer_.error = errno;
  }
  const bool closed = buffer_.fd.Close();
  if (!closed && buffer_.error == 0) buffer_.error = errno;
  ok = ok && closed && !fail();
  if (!ok && buffer_.error == 0) buffer_.error = EIO;
  return ok;
}
