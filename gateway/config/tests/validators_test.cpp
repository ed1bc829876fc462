// The typed validators: accepted values and the error each refusal records.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gateway/config/valid_config.h"
#include "gateway/config/tests/write_under.h"

namespace {

using Lines = std::vector<std::string>;

// Drives the validators through a small CValidConfig subclass that has a section and key already
// selected, so refusals carry a predictable prefix. The tests compare the returned value and
// usually the newest error text too, because a fallback such as 0, false or "" can also be an
// accepted result. Table tests build a new config for each row. The other tests mostly reuse one
// config, so there a check for "no error" has to come before the first refusal. The path tests
// work on real files below a TempFolder.
class TestConfig : public CValidConfig {
 public:
  TestConfig() {
    OnSection("sec");
    OnKey("Key", "");
  }
  void SetDefaults() override {}
  void Check() override {}
  // The one error recorded so far without its line prefix, or "" for none.
  std::string Error() const {
    const auto& errors = GetErrors();
    if (errors.empty()) return "";
    const std::string prefix = "Config error in line 0: [sec]:Key ";
    // Takes the newest error; earlier ones stay in the list and are not looked at.
    const std::string& e = errors.back();
    // rfind with position 0 is a starts-with test. A message with another prefix comes back
    // marked, so it cannot pass for an expected text or for "".
    return e.rfind(prefix, 0) == 0 ? e.substr(prefix.size()) : "unexpected form: " + e;
  }
};

TEST(ValidateBool, AcceptedWordsAndErrors) {
  struct Case {
    const char* value;
    bool result;
    bool error;
  } cases[] = {
      {"yes", true, false}, {"YES", true, false}, {"Y", true, false},      {"true", true, false}, {"1", true, false},
      {"no", false, false}, {"N", false, false},  {"False", false, false}, {"0", false, false},   {" yes", false, true},
      {"01", false, true},  {"", false, true},    {"on", false, true},
  };
  for (const Case& c : cases) {
    // A new config per row, since an error left by an earlier row would still be reported by
    // Error().
    TestConfig config;
    EXPECT_EQ(config.ValidateBool(c.value), c.result) << c.value;
    // False is both the answer for "no" and the fallback for " yes"; the error text is what tells
    // them apart.
    EXPECT_EQ(config.Error(), c.error ? "Value does not not a valid boolean value" : "") << c.value;
  }
}

// Minus signs are allowed anywhere by the character check, so "12-3" reads as 12, and "-" and ""
// read as 0. "--5" also reads as 0 but holds another digit, so it is refused. 4294967297 is 2^32 +
// 1 and would wrap to 1, inside "range 1 1024"; saturated to 2147483647 it is out of range.
TEST(ValidateInt, NumbersRangesAndErrors) {
  struct Case {
    const char* value;
    const char* range;
    int32_t result;
    const char* error;
  } cases[] = {
      {"12", "", 12, ""},
      {"12-3", "", 12, ""},
      {"-", "", 0, ""},
      {"", "", 0, ""},
      {"-7", "", -7, ""},
      {"--5", "", 0, "Value does not not a valid integer number"},
      {"+5", "", 0, "Value does not not a valid integer number"},
      {"0x10", "", 0, "Value does not not a valid integer number"},
      {" 5", "", 0, "Value does not not a valid integer number"},
      {"1", "range 1 1024", 1, ""},
      {"1024", "range 1 1024", 1024, ""},
      {"0", "range 1 1024", 0, "Value out of range"},
      {"1025", "range 1 1024", 0, "Value out of range"},
      // Numbers beyond 32 bits saturate instead of wrapping round into range.
      {"4294967297", "range 1 1024", 0, "Value out of range"},
      {"99999999999999999999", "", 2147483647, ""},
      {"-99999999999999999999", "", -2147483647 - 1, ""},
      {"5", "between 1 9", 0, "Value out of range"},
  };
  for (const Case& c : cases) {
    TestConfig config;
    EXPECT_EQ(config.ValidateInt(c.value, c.range), c.result) << c.value;
    EXPECT_EQ(config.Error(), c.error) << c.value;
  }
}

// CheckRange records the unknown rule word and returns false, then ValidateInt adds its own
// message. Error() would show just the second, so the whole list is compared, in order.
TEST(ValidateInt, BadRangeTextRecordsBothMessages) {
  TestConfig config;
  config.ValidateInt("5", "between 1 9");
  EXPECT_EQ(config.GetErrors(), (Lines{"Config error in line 0: [sec]:Key Invalid validator type",
                                       "Config error in line 0: [sec]:Key Value out of range"}));
}

TEST(ValidateOctal, ReadsLeadingOctalNumber) {
  TestConfig config;
  // The leading blank is skipped and reading stops at the blank after 755.
  EXPECT_EQ(config.ValidateOctal(" 755 rest", ""), 0755);
  EXPECT_EQ(config.Error(), "");
  EXPECT_EQ(config.ValidateOctal("9", ""), 0);
  EXPECT_EQ(config.Error(), "Value is not a valid octal number");
  // Octal 10 is 8, one above the highest allowed 7.
  EXPECT_EQ(config.ValidateOctal("10", "range 0 7"), 0);
  EXPECT_EQ(config.Error(), "Value out of range");
}

// An accepted address is returned exactly as given, outer blanks included. Empty parts on either
// side of the "@" pass, while a missing "@" does not.
TEST(ValidateAddress, PartsAndErrors) {
  struct Case {
    const char* value;
    const char* result;
    const char* error;
  } cases[] = {
      {"user@example.org", "user@example.org", ""},
      {" user@example.org\t", " user@example.org\t", ""},
      {"a@b@c", "a@b@c", ""},
      {"@host", "@host", ""},
      {"user@", "user@", ""},
      {"nouser", "", "Invalid address"},
      {"us er@host", "", "Invalid local part of address"},
      {"us%er@host", "", "Invalid local part of address"},
      {"user@ho_st", "", "Invalid domain part of address"},
      {"user@ho st", "", "Invalid domain part of address"},
  };
  for (const Case& c : cases) {
    TestConfig config;
    EXPECT_EQ(config.ValidateAddress(c.value), c.result) << c.value;
    EXPECT_EQ(config.Error(), c.error) << c.value;
  }
}

TEST(ValidateMask, TrimsAndMatchesCaseSensitively) {
  TestConfig config;
  EXPECT_EQ(config.ValidateMask(" \t ", ""), "");
  // Only blanks and tabs are trimmed from the ends, so the carriage return stays.
  EXPECT_EQ(config.ValidateMask(" text\r", ""), "text\r");
  EXPECT_EQ(config.Error(), "");
  // The first mask fails and the second matches, which shows that masks are alternatives and that
  // blanks around them do not count.
  EXPECT_EQ(config.ValidateMask("allow from any to any", " *deny* ; *allow*from* "), "allow from any to any");
  EXPECT_EQ(config.Error(), "");
  EXPECT_EQ(config.ValidateMask("Allow from any to any", "*allow*from*"), "");
  EXPECT_EQ(config.Error(), "Value does not match mask");
}

TEST(ValidateHostPort, AddressesPortsAndErrors) {
  struct Case {
    const char* value;
    const char* address;  // nullptr: all-zero result
    uint16_t port;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 0, ""},
      {"127.0.0.1:25", "127.0.0.1", 25, ""},
      {"127.0.0.1:", "127.0.0.1", 0, ""},
      {"localhost:2525", "127.0.0.1", 2525, ""},
      {"127.0.0.1:70000", nullptr, 0, "Invalid port number"},
      {"127.0.0.1:-1", nullptr, 0, "Invalid port number"},
      {"127.0.0.1:x", "127.0.0.1", 0, "Value does not not a valid integer number"},
      {"unknown.invalid:25", nullptr, 0, "No such host found"},
  };
  for (const Case& c : cases) {
    TestConfig config;
    // Only "localhost" goes to a resolver; any other name fails without one.
    config.SetHostLookup([](const std::string& host, uint32_t& address) {
      return host == "localhost" && CValidConfig::SystemHostLookup(host, address);
    });
    const sockaddr_in a = config.ValidateHostPort(c.value);
    if (c.address) {
      EXPECT_EQ(a.sin_family, AF_INET) << c.value;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
      EXPECT_STREQ(text, c.address) << c.value;
      EXPECT_EQ(ntohs(a.sin_port), c.port) << c.value;
    } else {
      // A refused host or port clears the family as well, so a zero family marks a refusal.
      EXPECT_EQ(a.sin_family, 0) << c.value;
      EXPECT_EQ(a.sin_addr.s_addr, 0u) << c.value;
      EXPECT_EQ(a.sin_port, 0) << c.value;
    }
    EXPECT_EQ(config.Error(), c.error) << c.value;
  }
}

TEST(ValidatePaths, DirectoriesFilesAndTemplates) {
  TempFolder dir;
  const std::string file = WriteUnder(dir, "t.tpl", "head\ntail");
  const std::string folder = MakeDirUnder(dir, "sub");
  TestConfig config;
  EXPECT_EQ(config.ValidateDirectory(folder), folder);
  EXPECT_EQ(config.ValidateFile(file), file);
  EXPECT_EQ(config.ReadFileValue(file), "head\ntail");
  EXPECT_EQ(config.Error(), "");
  // The path exists but is of the wrong kind; existence alone does not satisfy either path
  // validator.
  EXPECT_EQ(config.ValidateDirectory(file), "");
  EXPECT_EQ(config.Error(), "No such directory found");
  EXPECT_EQ(config.ValidateFile(folder), "");
  EXPECT_EQ(config.Error(), "No such file found");
  EXPECT_EQ(config.ReadFileValue(dir / "missing"), "");
  EXPECT_EQ(config.Error(), "No such file found");
}

// A template that cannot be read whole is an error that names the file and
// why, never an empty template whose notices would be empty messages.
TEST(ValidatePaths, TemplateThatCannotBeReadWholeIsAnError) {
  TempFolder dir;
  const std::string folder = MakeDirUnder(dir, "sub");
  const std::string empty = WriteUnder(dir, "empty.tpl", "");
  const std::string nul = WriteUnder(dir, "nul.tpl", std::string("Dear %RECIPIENT%,\nhead\0tail\n", 28));
  for (const auto& [path, why] : {std::pair{folder, "it is a folder"}, std::pair{empty, "it is empty"},
                                  std::pair{nul, "it holds a NUL character in line 2"}}) {
    TestConfig config;
    EXPECT_EQ(config.ReadFileValue(path), "") << path;
    EXPECT_EQ(config.Error(), "Cannot read template file " + path + ": " + why);
  }
}

TEST(ValidatePaths, LongTemplateIsReadWhole) {
  TempFolder dir;
  std::string text;
  // The numbered lines come to 31890 bytes and the last line to 20001, 51891 in all. The
  // comparison is exact, so the "\r\n" endings must survive reading.
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\r\n";
  text += std::string(20000, 'x') + "\n";
  TestConfig config;
  EXPECT_EQ(config.ReadFileValue(WriteUnder(dir, "big.tpl", text)), text);
}

TEST(ValidatePaths, UnreadableTemplateIsAnError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempFolder dir;
  const std::string file = WriteUnder(dir, "locked.tpl", "text");
  // Mode 0 leaves the file in place but not openable, so the error is the system's reason and not
  // "No such file found".
  chmod(file.c_str(), 0);
  TestConfig config;
  EXPECT_EQ(config.ReadFileValue(file), "");
  EXPECT_EQ(config.Error(), "Cannot read template file " + file + ": Permission denied");
}

}  // namespace
