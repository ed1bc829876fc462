#pragma once
// File names as MIME parameters carry them: RFC 2047 encoded words and
// RFC 2231 extended values with their continuations, decoded to UTF-8.
//
// Mail clients show the decoded name, so filters and templates must see the
// same. Nothing here fails: a malformed word or section is kept as written,
// and bytes of a charset that cannot be converted are kept as they are.
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The bytes, written in charset, as UTF-8 ("utf-8", "us-ascii" and an empty
// charset pass unchanged).
std::string CharsetToUtf8(std::string_view bytes, std::string_view charset);

// The bytes, written in charset, as UTF-8; nothing when the system does not
// know the charset or the bytes are not text in it.
std::optional<std::string> ConvertToUtf8(std::string_view bytes, std::string_view charset);

// The text with every escape character followed by two hex digits ("%41",
// or "=41" for the Q encoding) as the byte they give, and with
// underscore_is_blank every "_" as a blank.
std::string UnescapeHex(std::string_view text, char escape, bool underscore_is_blank);

// Every encoded word "=?charset?B?...?=" or "=?charset?Q?...?=" of text
// decoded; blanks between two adjacent encoded words are dropped.
std::string DecodeEncodedWords(std::string_view text);

// The attribute of an RFC 2231 parameter: "filename*0*" gives base
// "filename", section 0 and extended true; "name*" gives section -1 and
// extended true; "name*3" section 3, extended false. False when the
// attribute has no "*" or a malformed section number.
bool SplitExtendedAttribute(std::string_view attribute, std::string& base, int& section, bool& extended);

// The sections of one RFC 2231 parameter, added in any order and joined in
// section order from 0 (or the one unnumbered section) up to the first gap.
// The charset named by the first section applies to every extended section.
class ExtendedParameter {
 public:
  // More sections than this make the parameter unreadable: they are ignored.
  static constexpr int kMaxSections = 64;

  void Add(int section, bool extended, std::string value);
  bool empty() const { return sections_.empty(); }
  std::string Value() const;

 private:
  struct Section {
    bool extended;
    std::string value;
  };
  std::map<int, Section> sections_;
};
