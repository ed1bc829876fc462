// The engine's room for saved states spent by thousands of parts of a
// saved message, in each placement of mail_placements.h: a large case.
#include <string>
#include <vector>

#include "bases/tests/mail_placements.h"

namespace bundled {
namespace {

// Fourteen multiparts of a thousand forwarded messages each, under
// boundaries of a thousand characters, spend the engine's 16 MiB of saved
// states before the part behind them: in a saved message in a .txt or an
// mbox in a ZIP as in a message of its own, not completely checked. With
// fewer parts it is read to its end.
TEST_F(MailPlacementsTest, ThousandsOfPartsSpendTheRoomForSavedStatesInEveryReading) {
  const auto message = [](size_t multiparts, const std::string& content) {
    std::vector<std::string> parts;
    for (size_t m = 0; m < multiparts; ++m) {
      const std::string boundary = std::string(1000, 'p') + std::to_string(m);
      std::string inner = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
      for (int k = 0; k < 1000; ++k) {
        inner +=
            "--" + boundary + "\r\nContent-Type: message/rfc822\r\n\r\nSubject: " + std::to_string(k) + "\r\n\r\nx\r\n";
      }
      parts.push_back(inner + "--" + boundary + "--\r\n");
    }
    parts.push_back(Base64FilePart(content));
    return NotesMultipart(parts);
  };
  // The part behind them may still be found by another reading that needs
  // no saved state (a message looked for behind the start of a part): the
  // bound shows whatever else was found.
  for (const auto& [name, place] : Placements(message(14, kEicar))) {
    EXPECT_NE(VerdictOf(name) & kNotChecked, 0u) << place;
  }
  for (const auto& [name, place] : Placements(message(2, kEicar))) {
    EXPECT_EQ(VerdictOf(name), kDetected) << place << ", two multiparts";
  }
}

}  // namespace
}  // namespace bundled
