// Cross-check of the mail-format module against Python's email package:
// random messages (nested multiparts, forwarded messages, base64,
// quoted-printable and 8bit parts, RFC 2231 names) are taken apart through
// the engine, and the decoded payload of every leaf part that Python reads
// must be among the entries the module hands over, byte for byte.
#include <algorithm>
#include <vector>

#include "bases/tests/capturing_engine.h"

namespace bundled {
namespace {

class MailCrossCheck : public BundledBasesTest {
 protected:
  // Makes `count` messages (make_messages.py's arguments after the count)
  // and checks each against Python's reading of it.
  void CheckMessages(int count, const std::string& arguments) {
    CapturingEngine* capture = UseCapturingEngine(engine);
    Run(std::string(VESTRA_PYTHON) + " " + BASES_TEST_SCRIPTS + "/make_messages.py messages " + std::to_string(count) +
        " " + arguments);
    for (int n = 0; n < count; ++n) {
      const std::string message = "messages/" + std::to_string(n) + ".eml";
      capture->entries.clear();
      uint32_t status = 1;
      Scan(message, &status);
      EXPECT_EQ(status, 0u) << message;
      std::vector<std::string> handed;
      for (const auto& [name, content] : capture->entries) handed.push_back(content);
      const std::filesystem::path expected = Path("messages/" + std::to_string(n));
      for (const auto& file : std::filesystem::directory_iterator(expected)) {
        const std::string payload = ReadFile(std::filesystem::relative(file.path(), dir).string());
        if (payload.empty()) continue;  // an empty body holds nothing to check and is not handed over
        const auto it = std::find(handed.begin(), handed.end(), payload);
        EXPECT_NE(it, handed.end()) << message << ": the payload of " << file.path().filename().string() << " ("
                                    << payload.size() << " bytes) was not handed over";
        if (it != handed.end()) handed.erase(it);
      }
    }
  }
};

TEST_F(MailCrossCheck, RandomMessagesDecodeLikePythonsEmailPackage) { CheckMessages(100, "17"); }

// Parts far larger than the module's read blocks, with CR LF and with bare
// LF line ends: encoded groups, "=" escapes, line ends and delimiters that
// straddle two blocks.
TEST_F(MailCrossCheck, LargePartsDecodeLikePythonsEmailPackage) { CheckMessages(12, "23 150000"); }

}  // namespace
}  // namespace bundled
