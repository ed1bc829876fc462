// PartBody: a part's body lines written to its file, with the line end
// before a delimiter held back, and the blocks other readers read in it.
#include "gateway/analysis/part_body.h"

#include "gateway/analysis/mail_analizer.h"
#include "gateway/core/strings.h"
#include "gateway/mime/mime_decoder.h"

namespace {

// A body line written to a part file as it stands in the message, but for
// its line end: that is held back in held_line_end, since before a
// delimiter it belongs to the delimiter, not to the part. The next line
// writes it first; EndPartLines decides for the last one.
void WritePartLine(std::ostream& out, std::string& held_line_end, const std::string& line) {
  out << held_line_end;
  // Nearly every line is text and one CR LF: written as it stands.
  if (line.size() >= 2 && line.find('\r') == line.size() - 2 && line.find('\n') == line.size() - 1) {
    out.write(line.data(), static_cast<std::streamsize>(line.size() - 2));
    held_line_end = "\r\n";
    return;
  }
  const std::string text = line.empty() ? std::string("\r\n") : CanonicalLineEnds(line);
  const bool ended = text.ends_with("\r\n");
  out.write(text.data(), static_cast<std::streamsize>(text.size() - (ended ? 2 : 0)));
  held_line_end = ended ? "\r\n" : "";
}

// As WritePartLine, but the line keeps its own line end (CR LF, LF or a CR
// alone), as a reader of a message decoded out of a forwarded one decodes
// the part: a quoted-printable "=" before a CR alone reads otherwise once
// the CR has become CR LF.
void WriteRawPartLine(std::ostream& out, std::string& held_line_end, const std::string& line) {
  out << held_line_end;
  const size_t end = line.ends_with("\r\n")                         ? line.size() - 2
                     : line.ends_with('\n') || line.ends_with('\r') ? line.size() - 1
                                                                    : line.size();
  out.write(line.data(), static_cast<std::streamsize>(end));
  held_line_end = line.substr(end);
}

// The part ended with `line` (the parser's): a complete line is a delimiter,
// which takes the held line end. A part that ends otherwise (with the
// message, at a uuencoded block) keeps it.
void EndPartLines(std::ostream& out, std::string& held_line_end, const std::string& line) {
  const bool at_delimiter = !line.empty() && line.back() == '\n';
  if (at_delimiter) return;
  out << held_line_end;
  held_line_end.clear();
}

}  // namespace

bool HuntedForBlocks(const MimeParameters& parameters) {
  const auto [first, last] = parameters.equal_range("encoding");
  for (auto it = first; it != last; ++it) {
    if (ReadersDecode(it->second)) return false;
  }
  const std::string* type = FirstMimeParameter(parameters, "mime_type");
  return type == nullptr || EqualsNoCase(*type, "text/plain") || EqualsNoCase(*type, "application/mac-binhex40") ||
         EqualsNoCase(*type, "application/mac-binhex");
}

bool PartBody::Open(const std::string& path, const MimeParameters& parameters) {
  held_line_end_.clear();
  stretches_.clear();
  first_open_ = 0;
  broken_ = false;
  opens_after_line_ = false;
  all_kept_ = true;
  blocks_.Clear(HuntedForBlocks(parameters));
  return stream_.Open(path);
}

void PartBody::Line(const std::string& line) {
  if (!stream_.is_open()) return;
  blocks_.Line(line, [this] { return Here(); });
  if (ends_ == LineEnds::kCrLf) {
    WritePartLine(stream_, held_line_end_, line);
  } else {
    WriteRawPartLine(stream_, held_line_end_, line);
  }
  if (opens_after_line_) {
    opens_after_line_ = false;
    AddStretch({Here(), CEmbeddedBlocks::kToTheEnd, {}, false});
  }
}

void PartBody::AddStretch(Stretch stretch) {
  if (stretches_.size() < kMaxStretches) {
    stretches_.push_back(std::move(stretch));
  } else {
    all_kept_ = false;
  }
}

void PartBody::OtherPartStarts(const std::string& header) {
  if (stream_.is_open()) AddStretch({Here(), CEmbeddedBlocks::kToTheEnd, header, false});
}

void PartBody::OtherPartBreak(bool opens) {
  if (!stream_.is_open()) return;
  // The line end before the delimiter is the delimiter's.
  const std::streamoff at = stream_.tellp();
  for (; first_open_ < stretches_.size(); ++first_open_) stretches_[first_open_].end = at;
  if (!broken_) {
    // The body up to the first such delimiter is the part itself as those
    // readers read it.
    broken_ = true;
    AddStretch({0, at, {}, true});
    first_open_ = stretches_.size();
  }
  opens_after_line_ = opens;
}

bool PartBody::End(const std::string& line) {
  if (stream_.is_open()) EndPartLines(stream_, held_line_end_, line);
  return stream_.Close();
}

void PartBody::Abandon() {
  if (stream_.is_open()) stream_.Close();
}
