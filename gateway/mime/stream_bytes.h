#pragma once
// Byte-at-a-time access to a stream's buffer for the codecs. They read and
// write every byte of a part, and istream::get and ostream::put build a
// sentry for each byte, which cost more than the decoding itself. The stream
// states end up as get and put would leave them.
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

class ByteReader {
 public:
  using Traits = std::istream::traits_type;

  // The stream must be good (it has a buffer).
  explicit ByteReader(std::istream& input) : input_(input), buffer_(*input.rdbuf()) {}

  int Get() {
    const int c = buffer_.sbumpc();
    if (c == Traits::eof()) input_.setstate(std::ios::eofbit | std::ios::failbit);
    return c;
  }
  int Peek() {
    const int c = buffer_.sgetc();
    if (c == Traits::eof()) input_.setstate(std::ios::eofbit);
    return c;
  }

 private:
  std::istream& input_;
  std::streambuf& buffer_;
};

class ByteWriter {
 public:
  // The stream must be good (it has a buffer).
  explicit ByteWriter(std::ostream& output) : output_(output), buffer_(*output.rdbuf()) {}

  void Put(char c) {
    if (buffer_.sputc(c) == std::ostream::traits_type::eof()) output_.setstate(std::ios::badbit);
  }
  void Write(const char* data, std::streamsize size) {
    if (size > 0 && buffer_.sputn(data, size) != size) output_.setstate(std::ios::badbit);
  }
  bool ok() const { return static_cast<bool>(output_); }

 private:
  std::ostream& output_;
  std::streambuf& buffer_;
};

// Reads one line without its line end (CR LF or LF); false at the end of
// the input. Only the first `keep` bytes are kept: enough to tell the line
// (yEnc's and xxencode's lines).
inline bool ReadLineStart(ByteReader& input, std::string& line, size_t keep) {
  line.clear();
  int c = input.Get();
  if (c == ByteReader::Traits::eof()) return false;
  for (; c != ByteReader::Traits::eof() && c != '\n'; c = input.Get()) {
    if (line.size() < keep) line += static_cast<char>(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}
