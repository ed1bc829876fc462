#pragma once
// The body of one part as the analyzer writes it to its part file, and what
// other mail readers read in it besides the part as its header says.
#include <ios>
#include <string>
#include <vector>

#include "gateway/analysis/embedded_blocks.h"
#include "gateway/mime/mime_parser.h"
#include "gateway/queue/temp_file_writer.h"

class PartBody {
 public:
  // Bytes of the body that other readers take for a part of their own
  // (CBasicMailParser::OtherReadersPartStarts and OtherReadersPartBreak):
  // [start, end) of the part file. They read it with `header` in front of
  // it; where there is none, it holds its own header (a part behind a
  // delimiter), or, own_parameters, it is read with the part's parameters
  // (the part up to a delimiter only they match).
  struct Stretch {
    std::streamoff start = 0;
    std::streamoff end = CEmbeddedBlocks::kToTheEnd;
    std::string header;
    bool own_parameters = false;
  };
  // The stretches one body keeps; more are not kept (their checks are
  // bounded for the whole message, as the blocks' are).
  static constexpr size_t kMaxStretches = kMaxMimeParts;

  // How a line's end is written: as CR LF (the queued message has no
  // other), or as it stands (a message decoded out of a forwarded one).
  enum class LineEnds { kCrLf, kAsTheyStand };
  explicit PartBody(LineEnds ends) : ends_(ends) {}

  // Opens the part file for a body with these parameters; false, with
  // Error(), when it cannot be.
  bool Open(const std::string& path, const MimeParameters& parameters);
  bool is_open() const { return stream_.is_open(); }
  // One body line as it stands in the message (see WritePartLine).
  void Line(const std::string& line);
  void OtherPartStarts(const std::string& header);
  void OtherPartBreak(bool opens);
  // The part ended with `line` (EndPartLines): closes the file; false when
  // it was not written whole.
  bool End(const std::string& line);
  // Closes the file, whatever became of it.
  void Abandon();
  int Error() const { return stream_.Error(); }
  // The line end of the body's last line, not in the file: it belongs to a
  // delimiter that follows, and to the part otherwise.
  const std::string& held_line_end() const { return held_line_end_; }

  const std::vector<Stretch>& stretches() const { return stretches_; }
  const CEmbeddedBlocks& blocks() const { return blocks_; }
  // False when the body held more stretches or blocks than it keeps.
  bool all_kept() const { return all_kept_ && blocks_.all_kept(); }

 private:
  // Where the next line starts in the file.
  std::streamoff Here() { return stream_.tellp() + static_cast<std::streamoff>(held_line_end_.size()); }
  void AddStretch(Stretch stretch);

  LineEnds ends_;
  TempFileWriter stream_;
  std::string held_line_end_;
  CEmbeddedBlocks blocks_;
  std::vector<Stretch> stretches_;
  size_t first_open_ = 0;          // stretches from here on have no end yet
  bool broken_ = false;            // a delimiter only other readers match came in this body
  bool opens_after_line_ = false;  // ... and the part it opens begins behind the next line
  bool all_kept_ = true;           // no stretch was left out
};

// Whether MIME-tools hunts for uuencoded and BinHex blocks in a body of these
// parameters: a text shown as it stands (text/plain, or no type).
bool HuntedForBlocks(const MimeParameters& parameters);
