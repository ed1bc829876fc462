#pragma once
// A temporary file written as a stream over the file layer's writer
// (common/file_writer.h), which keeps the first failure of its open, writes,
// cut and close, so that a file left short is known as such.
//
// The file is written from its start: one already there (kept for reuse,
// see CTemporaryFileProducer) is written over in place, not truncated (on
// some file systems a file truncated to nothing and written again has its
// blocks allocated and written out when it is closed, and freeing them later
// waits for the disk); Close cuts it to what was written. A new file is made
// with O_EXCL | O_NOFOLLOW, mode 0600.
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "common/file_writer.h"

class TempFileWriter : public std::ostream {
 public:
  TempFileWriter();
  // Closes a file still open; its result is lost.
  ~TempFileWriter() override;
  TempFileWriter(const TempFileWriter&) = delete;
  TempFileWriter& operator=(const TempFileWriter&) = delete;

  // Opens the file; false, with Error(), when it cannot be. A writer that
  // is open closes its file first (that result is lost). Anything written
  // while no file is open fails the stream.
  bool Open(const std::string& path);
  bool is_open() const { return buffer_.file.is_open(); }
  // Writes what is buffered, cuts the file to the bytes written and closes
  // it; false when the open, a write, the cut or the close failed.
  bool Close();
  // errno of the first failure since Open, 0 when none.
  int Error() const { return buffer_.file.Error(); }
  const std::string& Path() const { return path_; }

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer();
    FileWriter file;
    // Hands what the buffer holds to the file; false when it failed.
    bool Drain();

   protected:
    int_type overflow(int_type c) override;
    int sync() override;
    // Answers tellp() only: where the next byte goes.
    pos_type seekoff(off_type off, std::ios_base::seekdir way, std::ios_base::openmode which) override;

   private:
    std::vector<char> space_;
  };

  Buffer buffer_;
  std::string path_;
};
