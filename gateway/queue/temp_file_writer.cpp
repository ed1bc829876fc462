// TempFileWriter: a buffered stream over the file layer's writer.
#include "gateway/queue/temp_file_writer.h"

#include <fcntl.h>

#include <cerrno>

namespace {
// Characters put into the stream collect in a fixed 16384-byte buffer, and Drain hands them to the
// FileWriter when the buffer is full, on a flush and on Close. Open comes first, then the writes,
// then Close, whose result is the one to check. A failed Drain reaches the stream through the
// results of overflow and sync.
constexpr size_t kBufferSize = 16384;
}  // namespace

TempFileWriter::Buffer::Buffer() : space_(kBufferSize) { setp(space_.data(), space_.data() + space_.size()); }

// The size is taken before setp, which moves pptr back to the start. The bytes themselves stay in
// space_ for the write, and the buffer counts as empty afterwards even when that write fails.
bool TempFileWriter::Buffer::Drain() {
  const size_t size = static_cast<size_t>(pptr() - pbase());
  setp(space_.data(), space_.data() + space_.size());
  return file.Write(space_.data(), size);
}

TempFileWriter::Buffer::int_type TempFileWriter::Buffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  // Called with eof there is no character to store, and not_eof turns the result into a success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int TempFileWriter::Buffer::sync() { return Drain() && file.Flush() ? 0 : -1; }

TempFileWriter::Buffer::pos_type TempFileWriter::Buffer::seekoff(off_type off, std::ios_base::seekdir way,
                                                                 std::ios_base::openmode which) {
  if (off != 0 || way != std::ios_base::cur || (which & std::ios_base::out) == 0) return pos_type(off_type(-1));
  // With 16384 bytes handed over and 10 still buffered the answer is 16394.
  return pos_type(static_cast<off_type>(file.Position()) + (pptr() - pbase()));
}

// The ostream base is built before buffer_ exists, so it starts with no buffer; rdbuf then
// attaches the real one and clears the badbit that the null pointer set.
TempFileWriter::TempFileWriter() : std::ostream(nullptr) { rdbuf(&buffer_); }

TempFileWriter::~TempFileWriter() { Close(); }

bool TempFileWriter::Open(const std::string& path) {
  if (is_open()) Close();
  path_ = path;
  clear();
  // A file kept for reuse is written over from its start; only a new one is
  // made (O_EXCL).
  if (!buffer_.file.Open(path, O_WRONLY) && buffer_.file.Error() == ENOENT) {
    buffer_.file.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  }
  if (!buffer_.file.ok()) {
    setstate(std::ios::badbit);
    return false;
  }
  return true;
}

bool TempFileWriter::Close() {
  if (!is_open()) {
    if (!path_.empty()) buffer_.file.Close();
    return false;
  }
  // A reused file may be longer than the new content: 40 bytes written over 100 leave 60 old ones,
  // which this cut drops.
  if (buffer_.Drain()) buffer_.file.Truncate(buffer_.file.Position());
  return buffer_.file.Close() && !fail();
}
