#pragma once
// Writes text to a file (through the file layer's writer), or into a text in
// memory, with every line end made CR LF (a lone LF or a lone CR becomes
// CR LF, CR LF stays) and a final CR LF when the text does not end with one.
// The bytes may come in any number of pieces; a CR at the end of one piece
// and an LF at the start of the next are one line end.
//
// No line it writes is longer than kMaxLine octets (RFC 5322 2.1.1; a strict
// next hop refuses longer ones): a longer line is folded at its last blank,
// which opens the next line, or, without one, broken by CR LF and a blank,
// as Postfix breaks it. In a header that is folding; in text written by the
// gateway it wraps the line. A break falls between two characters, never
// inside a UTF-8 sequence, and before an encoded word (RFC 2047) that it
// would cut, unless that word alone fills the line: a text declared UTF-8
// stays UTF-8, and a reader still decodes the word.
//
// Any failed write makes the writer fail for good (the file's writer keeps
// the first failure); the caller drops the file. Text in memory never fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/file_writer.h"

class CCrlfWriter {
 public:
  explicit CCrlfWriter(FileWriter& file) : file_(&file) {}
  // Appends to out: a text the gateway makes before it joins a message (a
  // placeholder among the copied parts).
  explicit CCrlfWriter(std::string& out) : out_(&out) {}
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
  bool Failed() const { return Error() != 0; }
  // errno of the step that failed, 0 while none did.
  int Error() const { return file_ != nullptr ? file_->Error() : 0; }

 private:
  void PutLineEnd();
  void PutText(char c);
  // Ends the full line being written before next joins it.
  void Fold(char next);
  // Writes the complete lines of the buffer.
  void Flush();

  FileWriter* file_ = nullptr;  // not owned; null when writing to out_
  std::string* out_ = nullptr;  // not owned
  std::string buffer_;          // complete lines, then the line being written
  size_t line_start_ = 0;       // where that line begins in buffer_
  uint64_t size_ = 0;
  bool pending_cr_ = false;  // a CR was read whose LF may follow in the next piece
  bool at_line_start_ = true;
  bool eight_bit_ = false;
  unsigned folds_ = 0;
};
