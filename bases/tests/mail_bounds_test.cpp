// Every exit of the mail module that stops a reading early (a field cut, a
// bound on what a reading reads, the engine's room for saved states spent)
// leaves the file not completely checked: in a message of its own and in
// another reader's reading alike (a saved message in a .txt or an mbox, in a
// ZIP), where only damage is dropped. The same shapes short of the bound
// read as ever.
#include <string>
#include <vector>

#include "bases/tests/mail_placements.h"
#include "engine/core/engine/core_api.h"
#include "engine/core/runtime/core.h"

namespace bundled {
namespace {

const std::string kHarmless = "Minutes of the meeting: nothing to report.\r\n";

// Header fields of about `size` bytes, none a content field.
std::string Notes(size_t size) {
  std::string out;
  while (out.size() < size) out += "X-Note-" + std::to_string(out.size()) + ": a note of the meeting\r\n";
  return out;
}

// A text part holding `count` pieces behind lines that are delimiters only
// to readers that match them without letter case.
std::string LenientPieces(size_t count, const std::string& content) {
  std::string text = "Content-Type: text/plain\r\n\r\nThe pieces:\r\n";
  for (size_t i = 0; i < count; ++i) text += "--B\r\npiece " + std::to_string(i) + "\r\n";
  return text + "--B\r\n" + kNotesFile + "Content-Transfer-Encoding: base64\r\n\r\n" + MimeBase64(content);
}

// A shape around the file it hides, made to a size (blanks, bytes of
// fields, pieces): a bound cuts its reading short at `bounded`, none does
// at `whole`.
struct Shape {
  const char* label;
  std::string (*build)(size_t size, const std::string& content);
  size_t bounded, whole;
};

const Shape kShapes[] = {
    {"the message's encoding field cut at 64 KiB (blanks in front of the name)",
     [](size_t blanks, const std::string& content) { return kNotesHeader + Base64FilePart(content, blanks); }, 70000,
     1000},
    {"a part's encoding field cut at 64 KiB",
     [](size_t blanks, const std::string& content) { return NotesMultipart({Base64FilePart(content, blanks)}); }, 70000,
     1000},
    {"a part header read on past 1 MiB of fields",
     [](size_t size, const std::string& content) {
       return NotesMultipart(
           {kNotesFile + "xx\r\n" + Notes(size) + "Content-Transfer-Encoding: base64\r\n\r\n" + MimeBase64(content)});
     },
     1100 * 1024, 8 * 1024},
    {"the message's header read on past 1 MiB of fields",
     [](size_t size, const std::string& content) {
       return NotesMultipart({Base64FilePart(content)}, "xx\r\n" + Notes(size) + "\r\n");
     },
     1100 * 1024, 8 * 1024},
    {"a multipart's part header read on past 1 MiB of fields",
     [](size_t size, const std::string& content) {
       return NotesMultipart({"Content-Type: multipart/mixed; boundary=\"in\"\r\nxx\r\n" + Notes(size) +
                              "\r\n--in\r\n" + Base64FilePart(content) + "--in--\r\n"});
     },
     1100 * 1024, 8 * 1024},
    {"a header behind the file's start too long to be read",
     [](size_t size, const std::string& content) {
       std::string text;
       while (text.size() < 40000) text += "Some lines of the notes, before the message.\r\n";
       return text + kNotesFile + Notes(size) + "Content-Transfer-Encoding: base64\r\n\r\n" + MimeBase64(content);
     },
     40000, 100},
    {"more pieces read by lenient readers than the bound",
     [](size_t count, const std::string& content) { return NotesMultipart({LenientPieces(count, content)}); }, 1100,
     100},
    {"a written-out encoding line longer than is read",
     [](size_t size, const std::string& content) {
       return "Notes.\r\n\r\nContent-Transfer-Encoding: " + std::string(size, 'x') + " base64\r\n\r\n" +
              MimeBase64(content) + "-- \r\n";
     },
     1100, 10},
};

TEST_F(MailPlacementsTest, EveryBoundLeavesEveryReadingNotCompletelyChecked) {
  for (const Shape& shape : kShapes) {
    for (const auto& [name, place] : Placements(shape.build(shape.bounded, kHarmless))) {
      EXPECT_EQ(VerdictOf(name), kNotChecked) << shape.label << ", " << place;
    }
    for (const auto& [name, place] : Placements(shape.build(shape.bounded, kEicar))) {
      EXPECT_NE(VerdictOf(name) & (kDetected | kNotChecked), 0u) << shape.label << ", " << place;
    }
    for (const auto& [name, place] : Placements(shape.build(shape.whole, kHarmless))) {
      EXPECT_EQ(VerdictOf(name), 0u) << shape.label << " (short of the bound), " << place;
    }
    for (const auto& [name, place] : Placements(shape.build(shape.whole, kEicar))) {
      EXPECT_EQ(VerdictOf(name), kDetected) << shape.label << " (short of the bound), " << place;
    }
  }
}

// The engine keeps 16 MiB of saved states for a scan. Whatever room is left
// when the scan begins, a message whose infected part comes last is found or
// not completely checked, in every reading: a state that cannot be saved at
// any step stops the reading there.
TEST_F(MailPlacementsTest, AStateTheEngineCannotKeepLeavesEveryReadingNotCompletelyChecked) {
  std::vector<std::string> parts(12, "Content-Type: text/plain\r\n\r\nNothing new.\r\n");
  parts.push_back(Base64FilePart(kEicar));
  const auto placements = Placements(NotesMultipart(parts));
  const uint64_t room = uint64_t(16) << 20;
  for (const auto& [name, place] : placements) {
    bool whole = false;
    for (uint64_t left = 0; !whole && left < 64 * 1024; left += 32) {
      core_current()->work->saved_bytes = room - left;
      const uint32_t verdict = VerdictOf(name);
      EXPECT_NE(verdict & (kDetected | kNotChecked), 0u) << place << ", " << left << " bytes left";
      whole = verdict == kDetected;
    }
    EXPECT_TRUE(whole) << place << ": found with room enough";
  }
}

}  // namespace
}  // namespace bundled
