// Whole-file reads with a bound, and a file read as a stream.
#include "common/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "common/fd_io.h"
#include "common/file_open.h"

namespace {
constexpr size_t kReadBlock = 65536;
// The room of the first read: most files read whole are small (envelopes,
// settings), and room is zeroed when it is made, so a block of kReadBlock
// for each of them would cost more than the read itself.
constexpr size_t kFirstRoom = 4096;

// The room of the next read: what the container holds unused already, else
// as much as it holds (the room grows with the file, up to kReadBlock);
// one byte more than the bound allows, so that a longer file is told.
size_t NextRoom(size_t have, size_t capacity, size_t bound) {
  size_t room = capacity - have;
  if (room < kFirstRoom / 2) room = std::clamp(have, kFirstRoom, kReadBlock);
  return bound - have < room ? bound - have + 1 : room;
}

template <typename Bytes>
bool ReadInto(int fd, Bytes& out, size_t bound) {
  Bytes read;
  try {
    for (;;) {
      // Read into the container's own room: a large file is not copied twice.
      const size_t have = read.size();
      const size_t room = NextRoom(have, read.capacity(), bound);
      read.resize(have + room);
      const ssize_t got = ReadSome(fd, read.data() + have, room);
      if (got < 0) return false;
      read.resize(have + static_cast<size_t>(got));
      if (got == 0) break;
      if (read.size() > bound) {
        errno = EFBIG;
        return false;
      }
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  } catch (const std::length_error&) {
    errno = EFBIG;
    return false;
  }
  out = std::move(read);
  return true;
}
}  // namespace

bool ReadToEnd(int fd, std::string& text, size_t bound) { return ReadInto(fd, text, bound); }

bool ReadToEnd(int fd, std::vector<uint8_t>& bytes, size_t bound) { return ReadInto(fd, bytes, bound); }

bool ReadWholeFileAt(int folder, const char* name, std::string& text, size_t bound) {
  const UniqueFd fd = OpenFileAt(folder, name, O_RDONLY);
  return fd.ok() && ReadToEnd(fd.get(), text, bound);
}

bool ReadWholeFile(const std::string& path, std::string& text, size_t bound) {
  return ReadWholeFileAt(AT_FDCWD, path.c_str(), text, bound);
}

InputFile::Buffer::Buffer(std::istream& owner)
    : owner_(owner), space_(std::make_unique_for_overwrite<char[]>(kReadBlock)) {
  Reset();
}

void InputFile::Buffer::Reset() {
  error = 0;
  setg(space_.get(), space_.get(), space_.get());
}

InputFile::Buffer::int_type InputFile::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!fd.ok() || error != 0) return traits_type::eof();
  const ssize_t got = ReadSome(fd.get(), space_.get(), kReadBlock);
  if (got < 0) {
    // Readers of the buffer see an end; the stream's badbit tells it from
    // the file's own.
    error = errno != 0 ? errno : EIO;
    owner_.setstate(std::ios::badbit);
    return traits_type::eof();
  }
  setg(space_.get(), space_.get(), space_.get() + got);
  return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

InputFile::Buffer::pos_type InputFile::Buffer::seekoff(off_type off, std::ios_base::seekdir way,
                                                       std::ios_base::openmode which) {
  if (!fd.ok() || (which & std::ios_base::in) == 0) return pos_type(off_type(-1));
  // The file's offset is past what the buffer still holds.
  const off_type held = egptr() - gptr();
  if (way == std::ios_base::cur && off == 0) {
    // Where the stream stands (tellg): the buffer stays.
    const off_t at = ::lseek(fd.get(), 0, SEEK_CUR);
    return at < 0 ? pos_type(off_type(-1)) : pos_type(off_type(at) - held);
  }
  if (way == std::ios_base::cur) off -= held;
  const int whence = way == std::ios_base::beg ? SEEK_SET : way == std::ios_base::cur ? SEEK_CUR : SEEK_END;
  const off_t at = ::lseek(fd.get(), static_cast<off_t>(off), whence);
  if (at < 0) return pos_type(off_type(-1));
  setg(space_.get(), space_.get(), space_.get());
  return pos_type(off_type(at));
}

InputFile::Buffer::pos_type InputFile::Buffer::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

InputFile::InputFile() : std::istream(nullptr), buffer_(*this) { rdbuf(&buffer_); }

InputFile::InputFile(const std::string& path) : InputFile() { Open(path); }

InputFile::InputFile(UniqueFd fd) : InputFile() {
  if (!fd.ok()) errno = EBADF;
  Take(std::move(fd));
}

bool InputFile::Open(const std::string& path) { return Take(OpenFile(path, O_RDONLY)); }

bool InputFile::OpenGiven(const std::string& path) { return Take(OpenGivenFile(path, O_RDONLY)); }

bool InputFile::Take(UniqueFd fd) {
  clear();
  buffer_.Reset();
  buffer_.fd = std::move(fd);
  if (!buffer_.fd.ok()) {
    buffer_.error = errno != 0 ? errno : EIO;
    setstate(std::ios::failbit);
    return false;
  }
  return true;
}
