#pragma once
// Writes text to a file (through the file layer's writer) with every line end
// made CR LF (a lone LF or a
// lone CR becomes CR LF, CR LF stays) and a final CR LF when the text does not
// end with one. The bytes may come in any number of pieces; a CR at the end of
// one piece and an LF at the start of the next are one line end.
//
// No line it writes is longer than kMaxLine octets (RFC 5322 2.1.1; a strict
// next hop refuses longer ones): a longer line is folded at its last blank,
// which opens the next line, or, without one, broken by CR LF and a blank,
// as Postfix breaks it. In a header that is folding; in text written by the
// gateway it wraps the line.
//
// Any failed write makes the writer fail for good (the file's writer keeps
// the first failure); the caller drops the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/file_writer.h"

class CCrlfWriter {
 public:
  explicit CCrlfWriter(FileWriter& file) : file_(file) {}
  CCrlfWriter(const CCrlfWriter&) = delete;
  CCrlfWriter& operator=(const CCrlfWriter&) = delete;

  void Write(std::string_view text);
  // Ends the last line and flushes; true when every byte reached the file.
  bool Finish();

  // Bytes written to the file (line ends as written).
  uint64_t Size() const { return size_; }
  // True once a byte above 127 was written: the message needs 8BITMIME.
  bool Has8Bit() const { return eight_bit_; }
  // How many times a line too long was folded or broken.
  unsigned Folds() const { return folds_; }

  static constexpr size_t kMaxLine = 998;
  bool Failed() const { return file_.Error() != 0; }
  // errno of the step that failed, 0 while none did.
  int Error() const { return file_.Error(); }

 private:
  void PutLineEnd();
  void PutText(char c);
  void Fold();
  // Writes the complete lines of the buffer.
  void Flush();

  FileWriter& file_;
  std::string buffer_;     // complete lines, then the line being written
  size_t line_start_ = 0;  // where that line begins in buffer_
  uint64_t size_ = 0;
  bool pending_cr_ = false;  // a CR was read whose LF may follow in the next piece
  bool at_line_start_ = true;
  bool eight_bit_ = false;
  unsigned folds_ = 0;
};
