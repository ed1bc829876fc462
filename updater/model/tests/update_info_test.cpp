// Update descriptions: every element and attribute, broken or badly signed
// documents, flags, and the merge of secondary descriptions.
#include "updater/model/update_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <ctime>

#include "updater/model/map_string_string.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/model/tests/recording_log.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Stands in for the product: it notes what the parser asks about and turns down the single value
// "refused", which lets a test provoke a rejected setting. The remaining calls do nothing, and Get
// gives null.
class AcceptingConfiguration : public ProductConfiguration {
 public:
  bool CheckVariable(const STRING& type, const STRING& value) override {
    // Noted before the verdict, so refused values are recorded too. A setting without a type
    // appears as "=3".
    checked.push_back(type + "=" + value);
    return value != "refused";
  }
  ProductConfigurationData* Get() override { return nullptr; }
  int ApplyVariable(const STRING&, const STRING&, const STRING&) override { return 0; }
  int SetVersion(const STRING&, const STRING&, const STRING&) override { return 0; }
  std::vector<std::string> checked;
};

// Day, month, year, a blank, hour and minute: 13 May 2004, 15:30. Doc uses the same date by
// default, written out again there.
const char* const kDate = "13052004 1530";

// root_attributes replaces the default date instead of adding to it. A caller that passes its own
// attributes must repeat UpdateDate unless its absence is the point.
std::string Doc(const std::string& body, const std::string& root_attributes = "UpdateDate=\"13052004 1530\"") {
  return "<?xml version=\"1.0\"?>\n<UpdateFiles " + root_attributes + ">\n" + body + "\n</UpdateFiles>\n";
}

// A file entry with every obligatory attribute; an attribute in `extra`
// replaces the default one of that name.
std::string Entry(const std::string& name, const std::string& extra = "", const std::string& children = "") {
  // extra comes ahead of the defaults, because the loop below leaves out those it already names.
  std::string open = "<FileDescription Filename=\"" + name + "\" " + extra;
  for (const char* attribute : {"UpdateType=\"base\"", "FileSize=\"10\"", "FileDate=\"01012004 1200\""}) {
    // The key is the name up to and including the equals sign, such as "FileSize=". With extra
    // FileSize="11" the default FileSize="10" is left out, while type and date are still added.
    // Writing both would repeat an attribute, which XML forbids.
    const std::string key = std::string(attribute).substr(0, std::string(attribute).find('=') + 1);
    if (extra.find(key) == std::string::npos) open += std::string(" ") + attribute;
  }
  return children.empty() ? open + "/>" : open + ">" + children + "</FileDescription>";
}

// Parse writes path_ and reads it into last_ or into an UpdateInfo the test built itself. Such an
// object has to be made with path_, or it would read another file than the one just written.
class UpdateInfoTest : public testing::Test {
 protected:
  // One folder is given without a closing slash and the other with one. The local paths checked in
  // the tests must come out the same way from both.
  UpdateInfoTest() {
    folders_.Set("%Folder%", dir_ / "product");
    folders_.Set("%BaseFolder%", dir_ / "bases/");
  }

  // Writes the text (signed unless told otherwise) and parses it.
  bool Parse(const std::string& text, UpdateInfo* info = nullptr, bool sign = true) {
    WriteFile(path_, text);
    if (sign) SignFile(path_);
    // A given object is parsed again in place, so a test can see what survives from one parse to
    // the next. The argument 1 is the obligation of entries that state none.
    if (info != nullptr) return info->ParseDescriptionFile(1);
    // No verifier is set here, so the signature lines are just text behind the document. Refusal
    // of bad signatures is tested on its own, with a verifier.
    UpdateInfo local(path_, folders_, &configuration_, &log_);
    bool ok = local.ParseDescriptionFile(1);
    // Copied after a failure too: tests read the error message and the entries from last_ once
    // Parse has returned false.
    last_ = local;
    return ok;
  }

  // A complete message suits Contains, which wants the whole line. Where an excerpt of the
  // document follows, as after "near ", the tests search with HasSubstr.
  std::string ErrorLine(const std::string& message) const {
    return "Error parsing update description file (" + path_ + "): " + message;
  }

  TempDir dir_;
  std::string path_ = dir_ / "primary.xml";
  MapStringStringWrapper folders_;
  AcceptingConfiguration configuration_;
  RecordingLog log_;
  UpdateInfo last_;
};

TEST_F(UpdateInfoTest, ReadsEveryElementAndAttribute) {
  // One entry carries every attribute and child element, with repeated, empty and unknown ones
  // mixed in. The second has the bare minimum and shows the defaults.
  const std::string body =
      "<UpdateSettings Name=\"BasesPath\" Type=\"path\" Value=\"/x\"/>\n"
      "<UpdateSettings Name=\"Level\" Value=\"3\" Odd=\"1\"/>\n" +
      Entry("daily.zeb",
            "ApplicationID=\"1\" ComponentID=\"AVBases\" UpdateObligation=\"optional\" "
            "RelativeSrvPath=\"bases\\\\daily\" "
            "LocalPath=\"%BaseFolder%/av\" UpdateSeqNmb=\"42\" FileSign=\"SIGN\" Comment=\"c &amp; d\" "
            "ToAppVersion=\"5.1\" ToCompVersion=\"7\" Weird=\"w\"",
            "<OS Name=\"Linux\"><Version value=\"2.4\"/><Version value=\"2.6\" x=\"y\"/></OS>"
            "<OS Name=\"\"/><OS Name=\"Linux\"/>"
            "<LocLang Lang=\"en\"/><LocLang Lang=\"ru\"/><LocLang Lang=\"en\"/>"
            "<StopComp Comp=\"vestra\"/><StopComp Comp=\"vestra\"/>"
            "<FromAppVersion Version=\"5.0\"/><FromAppVersion/><FromAppVersion/>"
            "<FromCompVersion Version=\"6\"/><FromCompVersion Version=\"6\"/>"
            "<RestartExecute ignored=\"1\"/><RestartSystem/>"
            "<Difference><FromFile Filename=\"\" FileSign=\"F\" FileSize=\"-5\" FileDate=\"01012004 1000\"/>"
            "<DiffFile Filename=\"daily.dif\" FileSign=\"D\" FileSize=\"3\" FileDate=\"02012004 1000\"/></Difference>"
            "<Difference><FromFile FileSize=\"1\" FileDate=\"01012004 1000\"/>"
            "<DiffFile FileSize=\"2\" FileDate=\"02012004 1000\"/></Difference>") +
      "\n" + Entry("code.bin", "UpdateType=\"code\"");
  ASSERT_TRUE(Parse(Doc(body))) << log_.All();
  const UpdateInfoData& data = last_.Data();
  EXPECT_EQ(data.UpdateDate, kDate);
  // Zeroed first, which leaves seconds and tm_isdst at 0. Month 4 is May and year 104 is 2004, as
  // struct tm counts from January and from 1900. Both sides use local time, so the test does not
  // depend on the zone.
  struct tm when {};
  when.tm_mday = 13;
  when.tm_mon = 4;
  when.tm_year = 104;
  when.tm_hour = 15;
  when.tm_min = 30;
  EXPECT_EQ(last_.GetUpdateTime(), static_cast<uint32_t>(std::mktime(&when)));
  ASSERT_EQ(data.Variables.size(), 2u);
  EXPECT_EQ(data.Variables[0].Name, "BasesPath");
  EXPECT_EQ(data.Variables[0].Type, "path");
  // A setting may leave out its type; name and value are what it must have.
  EXPECT_EQ(data.Variables[1].Type, "");
  // The configuration is asked in document order, with the type as written, even if it is empty.
  EXPECT_THAT(configuration_.checked, ElementsAre("path=/x", "=3"));

  ASSERT_EQ(last_.GetFileCount(), 2u);
  const UpdateInfo::FileInfo& e = last_.GetFileInfo(0);
  EXPECT_EQ(e.ApplicationID, "1");
  EXPECT_EQ(e.ComponentID, "AVBases");
  EXPECT_EQ(e.UpdateType, kUpdateTypeBase);
  EXPECT_FALSE(e.UpdateObligation);
  EXPECT_EQ(e.Filename, "daily.zeb");
  // Two backslashes become one slash, and a slash is added at the end, so that a file name can be
  // appended directly.
  EXPECT_EQ(e.RelativeSrvPath, "bases/daily/");
  // The text of the attribute is kept beside the expanded path.
  EXPECT_EQ(e.LocalPathTemplate, "%BaseFolder%/av");
  // The folder value ends in a slash and the attribute goes on with "/av"; they are joined with
  // one slash.
  EXPECT_EQ(e.LocalPath, dir_ / "bases/av/");
  EXPECT_EQ(e.UpdateSeqNmb, 42);
  EXPECT_EQ(e.FileSign, "SIGN");
  EXPECT_EQ(e.FileSize, 10);
  EXPECT_EQ(e.FileDate, "01012004 1200");
  // The entity is already decoded when the value is stored.
  EXPECT_EQ(e.Comment, "c & d");
  EXPECT_EQ(e.ToAppVersion, "5.1");
  EXPECT_EQ(e.ToCompVersion, "7");
  ASSERT_EQ(e.OS.size(), 3u);  // same names are kept
  EXPECT_EQ(e.OS[0].Name, "Linux");
  // The versions stay with the OS element that encloses them and are not pooled under the repeated
  // name.
  EXPECT_THAT(e.OS[0].Versions, ElementsAre("2.4", "2.6"));
  EXPECT_EQ(e.OS[1].Name, "");
  // Unlike OS, repeated languages are dropped and logged. The first appearance decides the order.
  EXPECT_THAT(e.LocLang, ElementsAre("en", "ru"));
  EXPECT_THAT(e.StopComp, ElementsAre("vestra"));
  // A FromAppVersion without its attribute counts as the empty version. The second such element is
  // then a duplicate of the first.
  EXPECT_THAT(e.FromAppVersion, ElementsAre("5.0", ""));
  EXPECT_THAT(e.FromCompVersion, ElementsAre("6"));
  EXPECT_TRUE(e.RestartExecute);
  EXPECT_TRUE(e.RestartSystem);
  // -1 marks an entry of the primary description. Merged entries carry the index of the entry that
  // brought them in.
  EXPECT_EQ(e.ParentIndex, -1);
  ASSERT_EQ(e.Difference.size(), 2u);
  EXPECT_EQ(e.Difference[0].FromFile.FileSize, -5);  // negative sizes pass here
  EXPECT_EQ(e.Difference[0].FromFile.FileSign, "F");
  EXPECT_EQ(e.Difference[0].DiffFile.Filename, "daily.dif");
  EXPECT_EQ(e.Difference[0].DiffFile.FileDate, "02012004 1000");
  // The second Difference gives no file names at all. Size and date are enough for it to be
  // accepted.
  EXPECT_EQ(e.Difference[1].DiffFile.FileSize, 2);

  const UpdateInfo::FileInfo& code = last_.GetFileInfo(1);
  EXPECT_EQ(code.UpdateType, kUpdateTypeCode);
  EXPECT_TRUE(code.UpdateObligation);  // the default obligation given
  // Without LocalPath the entry goes to "%Folder%", and the template says so.
  EXPECT_EQ(code.LocalPathTemplate, "%Folder%");
  EXPECT_EQ(code.LocalPath, dir_ / "product/");
  // An absent server path stays empty; it does not become a lone slash.
  EXPECT_EQ(code.RelativeSrvPath, "");

  // Logged, not fatal.
  for (const char* line : {"Unexpected tag (Odd) , while parsing UpdateSettings, skipping it",
                           "Unexpected tag (Weird) , while parsing FileDescription, skipping it",
                           "Unexpected tag (x) , while parsing Version", "LocLang 'en' found more than once",
                           "StopComp 'vestra' found more than once", "FromAppVersion '' found more than once",
                           "FromCompVersion '6' found more than once"}) {
    EXPECT_TRUE(log_.Contains(line)) << line << "\n" << log_.All();
  }
  // Holds for the whole log of a good parse, so a new message with another unit or level would
  // fail here.
  for (const auto& line : log_.lines) {
    EXPECT_EQ(line.unit, "update_info");
    EXPECT_EQ(line.level, 9);
  }
}

TEST_F(UpdateInfoTest, UnknownSectionsAreSkippedWithTheirContent) {
  // Both inner elements would be errors elsewhere: one lacks its obligatory attributes, the other
  // stands outside an entry. Within an unknown section they are skipped without being checked.
  const std::string body = "<Extra a=\"1\"><FileDescription/><Difference/></Extra>\n" + Entry("kept.zeb");
  ASSERT_TRUE(Parse(Doc(body, "UpdateDate=\"13052004 1530\" Unknown=\"x\""))) << log_.All();
  EXPECT_EQ(last_.GetFileCount(), 1u);
  EXPECT_TRUE(log_.Contains("Skipping not known section (Extra)"));
  EXPECT_TRUE(log_.Contains("Skipping section within extra one (FileDescription)"));
  EXPECT_TRUE(log_.Contains("Skipping section within extra one (Difference)"));
  // An unknown attribute of the root is passed over silently, whereas one on a file entry is
  // logged.
  EXPECT_THAT(log_.All(), testing::Not(HasSubstr("Unknown")));

  // A document of another root: skipped whole, so nothing is found.
  log_.lines.clear();
  EXPECT_FALSE(Parse("<Other><FileDescription/></Other>"));
  EXPECT_TRUE(log_.Contains("Skipping not known section (Other)"));
  EXPECT_TRUE(log_.Contains("No valid information found, giving up"));
}

TEST_F(UpdateInfoTest, EachBrokenDocumentFailsWithItsMessage) {
  // One byte over the limit. The accepted counterpart, exactly NAME_MAX bytes, is parsed at the
  // end of this test.
  const std::string kLongName(NAME_MAX + 1, 'n');
  // Folders of 200 bytes each, PATH_MAX bytes in all.
  std::string kLongPath;
  while (kLongPath.size() < PATH_MAX) kLongPath += std::string(200, 'd') + "/";
  struct Case {
    const char* what;
    // Sizes are chosen around the limits: 2147483648 is 2^31, one too many. 4294967306 is 2^32 +
    // 10 and would turn into a plausible 10 if it were cut to 32 bits.
    std::string text;
    // Compared to the letter, including missing blanks such as in "forFileDescription". Control
    // characters of a refused name appear as "?", so the message stays on one line.
    std::string message;
  } cases[] = {
      {"entry at document level", Entry("a"), "Invalid parent section () forFileDescription"},
      {"no date", "<UpdateFiles>" + Entry("a") + "</UpdateFiles>", "No obligatory update date found"},
      {"empty date", Doc(Entry("a"), "UpdateDate=\"\""), "No obligatory date value specified"},
      {"date with rest", Doc(Entry("a"), "UpdateDate=\"13052004 1530x\""),
       "Invalid date format not all data could be interpreted(13052004 1530x)"},
      {"date before 1970", Doc(Entry("a"), "UpdateDate=\"13051904 1530\""), "Invalid date format (13051904 1530)"},
      {"settings without name", Doc("<UpdateSettings Value=\"v\"/>" + Entry("a")),
       "UpdateSettings Variable name not specified"},
      {"settings without value", Doc("<UpdateSettings Name=\"n\" Value=\"\"/>"),
       "UpdateSettings Variable value not specified"},
      {"settings refused", Doc("<UpdateSettings Name=\"n\" Value=\"refused\"/>"),
       "UpdateSettings Invalid Variable passed"},
      {"settings under an entry", Doc(Entry("a", "", "<UpdateSettings/>")),
       "Invalid parent section (FileDescription) for UpdateSettings"},
      {"type case", Doc(Entry("a", "UpdateType=\"Code\"")), "Invalid update type: Code"},
      {"obligation", Doc(Entry("a", "UpdateObligation=\"maybe\"")), "Wrong obligation value: maybe"},
      {"empty server path", Doc(Entry("a", "RelativeSrvPath=\"\"")), "Empty path: "},
      {"empty local path", Doc(Entry("a", "LocalPath=\"\"")), "Empty path: "},
      {"empty size", Doc(Entry("a", "FileSize=\"\"")), "No obligatory integer value specified"},
      {"size above 31 bits", Doc(Entry("a", "FileSize=\"2147483648\"")), "Invalid integer value specified"},
      {"size above 32 bits", Doc(Entry("a", "FileSize=\"4294967306\"")), "Invalid integer value specified"},
      {"negative size", Doc(Entry("a", "FileSize=\"-1\"")), "Invalid or absent file size"},
      {"no type", Doc("<FileDescription Filename=\"a\" FileSize=\"1\" FileDate=\"01012004 1200\"/>"),
       "UpdateType not specified"},
      {"empty name", Doc(Entry("")), "Filename not specified"},
      {"no size", Doc("<FileDescription UpdateType=\"base\" Filename=\"a\" FileDate=\"01012004 1200\"/>"),
       "Invalid or absent file size"},
      {"no date of file", Doc("<FileDescription UpdateType=\"base\" Filename=\"a\" FileSize=\"1\"/>"),
       "File creation date not specified"},
      {"OS without name", Doc(Entry("a", "", "<OS/>")), "Obligatory OS name missing"},
      {"Version outside OS", Doc(Entry("a", "", "<Version value=\"1\"/>")),
       "Invalid parent section (FileDescription) for Version"},
      {"LocLang without Lang", Doc(Entry("a", "", "<LocLang/>")), "Obligatory language code missing"},
      {"StopComp without Comp", Doc(Entry("a", "", "<StopComp/>")), "Obligatory component ID missing"},
      {"RestartExecute outside", Doc("<RestartExecute/>"), "Invalid parent section (UpdateFiles) forRestartExecute"},
      {"Difference without DiffFile",
       Doc(Entry("a", "", "<Difference><FromFile FileSize=\"1\" FileDate=\"01012004 1000\"/></Difference>")),
       "Not all obligatory fields are filled in in 'Difference' section"},
      {"FromFile with size 0", Doc(Entry("a", "", "<Difference><FromFile FileSize=\"0\"/></Difference>")),
       "Obligatory FileSize missing"},
      {"DiffFile without date", Doc(Entry("a", "", "<Difference><DiffFile FileSize=\"4\"/></Difference>")),
       "Obligatory FileDate missing"},
      {"FromFile outside Difference", Doc(Entry("a", "", "<FromFile/>")),
       "Invalid parent section (FileDescription) forFromFile"},
      {"same-name nesting runs the stack short", Doc(Entry("a", "", "<OS Name=\"x\"><OS Name=\"y\"/></OS>")),
       "Damaged xml file, tags stack empty"},
      // Names and paths are data from the network.
      {"name with a slash", Doc(Entry("../evil")), "Invalid file name: ../evil"},
      {"name of dots", Doc(Entry("..")), "Invalid file name: .."},
      {"name with a backslash", Doc(Entry("a\\b")), "Invalid file name: a\\b"},
      {"name with a control character", Doc(Entry("a&#9;b")), "Invalid file name: a?b"},
      {"diff name with a slash",
       Doc(Entry("a", "",
                 "<Difference><DiffFile Filename=\"x/y\" FileSize=\"4\" FileDate=\"01012004 1000\"/></Difference>")),
       "Invalid file name: x/y"},
      {"server path up", Doc(Entry("a", "RelativeSrvPath=\"bases/../../etc\"")), "Invalid path: bases/../../etc"},
      {"local path up", Doc(Entry("a", "LocalPath=\"%Folder%\\..\\..\\etc\"")), "Invalid path: %Folder%\\..\\..\\etc"},
      {"absolute local path", Doc(Entry("a", "LocalPath=\"/etc/cron.d\"")),
       "Path outside the product folders: /etc/cron.d"},
      // No file system here holds a name over NAME_MAX or a path of
      // PATH_MAX: another try would fail alike.
      {"name over 255 bytes", Doc(Entry(kLongName)), "Invalid file name: " + kLongName},
      {"diff name over 255 bytes",
       Doc(Entry("a", "",
                 "<Difference><DiffFile Filename=\"" + kLongName +
                     "\" FileSize=\"4\" FileDate=\"01012004 1000\"/></Difference>")),
       "Invalid file name: " + kLongName},
      {"local folder over 255 bytes", Doc(Entry("a", "LocalPath=\"%Folder%/" + kLongName + "\"")),
       "Invalid path: %Folder%/" + kLongName},
      {"server folder over 255 bytes", Doc(Entry("a", "RelativeSrvPath=\"bases/" + kLongName + "\"")),
       "Invalid path: bases/" + kLongName},
      {"server path of PATH_MAX", Doc(Entry("a", "RelativeSrvPath=\"" + kLongPath + "\"")),
       "Invalid path: " + kLongPath},
      {"local path of PATH_MAX", Doc(Entry("a", "LocalPath=\"%Folder%/" + kLongPath + "\"")),
       "Invalid path: %Folder%/" + kLongPath},
      {"line feed in a value", Doc(Entry("a", "ToAppVersion=\"5&#10;X=1\"")),
       "Line break in value of attribute ToAppVersion"},
      {"carriage return in a value", Doc("<UpdateSettings Name=\"n&#13;\" Value=\"v\"/>" + Entry("a")),
       "Line break in value of attribute Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases share a message, so a line left from the case before could hide a missing one.
    log_.lines.clear();
    EXPECT_FALSE(Parse(c.text));
    // The log has the message behind the path; ParseError gives the same message bare.
    EXPECT_TRUE(log_.Contains(ErrorLine(c.message))) << log_.All();
    EXPECT_EQ(last_.ParseError(), c.message);  // what the engine reports
  }
  // A name of NAME_MAX bytes is a name like any other.
  EXPECT_TRUE(Parse(Doc(Entry(std::string(NAME_MAX, 'n'))))) << log_.All();
}

// Seconds may follow the minutes, so that two sets made within one minute
// still have an order; nothing else may.
TEST_F(UpdateInfoTest, AnUpdateDateMayGiveSeconds) {
  ASSERT_TRUE(Parse(Doc(Entry("a"), "UpdateDate=\"13052004 1530\"")));
  // The time without seconds serves as the base, which avoids computing an absolute time here.
  const uint32_t minute = last_.GetUpdateTime();
  ASSERT_TRUE(Parse(Doc(Entry("a"), "UpdateDate=\"13052004 153007\""))) << log_.All();
  // "07" behind the minutes moves the time by 7 seconds; the text of the date is kept as it was
  // written.
  EXPECT_EQ(last_.GetUpdateTime(), minute + 7);
  EXPECT_EQ(last_.GetUpdateDate(), "13052004 153007");
  // Second 60, a single digit, a third digit, and a blank before the seconds. Two digits from 00
  // to 59, joined directly to the minutes, is the form that passes.
  for (const char* bad : {"13052004 153060", "13052004 15307", "13052004 1530071", "13052004 1530 07"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Parse(Doc(Entry("a"), std::string("UpdateDate=\"") + bad + "\"")));
  }
}

TEST_F(UpdateInfoTest, UnknownFolderVariableFailsWithoutAFolderFallback) {
  // Removed first, so that "%Folder%" cannot serve in place of the unknown variable.
  // "%BaseFolder%" is still set and must not be used instead.
  folders_.erase("%Folder%");
  EXPECT_FALSE(Parse(Doc(Entry("a", "LocalPath=\"%Nowhere%/x\""))));
  EXPECT_TRUE(log_.Contains(ErrorLine("Unknown folder variable in path: %Nowhere%/x"))) << log_.All();
  // Without "%Folder%" an entry without LocalPath has nowhere to go either.
  log_.lines.clear();
  EXPECT_FALSE(Parse(Doc(Entry("a"))));
  // The entry names no path at all; the message shows the default template that could not be
  // expanded.
  EXPECT_TRUE(log_.Contains(ErrorLine("Unknown folder variable in path: %Folder%"))) << log_.All();
}

TEST_F(UpdateInfoTest, OnlyTheCompleteDocumentBeforeTheSignatureIsParsed) {
  // Signature lines behind the document never reach Expat, signed or not.
  ASSERT_TRUE(Parse(Doc(Entry("a")))) << log_.All();
  // A document cut off before its root closes is an error, not a short list.
  log_.lines.clear();
  std::string cut = Doc(Entry("a") + Entry("b"));
  // Both entries are complete and just the closing root tag is gone. Accepting this would pass off
  // a truncated download as a full list.
  cut = cut.substr(0, cut.find("</UpdateFiles>"));
  EXPECT_FALSE(Parse(cut));
  EXPECT_THAT(log_.All(), HasSubstr(ErrorLine("near ")));
  // The end marker inside an attribute cuts the text there: an error too.
  log_.lines.clear();
  // The search for the end of the document does not look at quotes. The text is cut within the
  // Comment value, and what is left is not well formed.
  EXPECT_FALSE(Parse(Doc(Entry("a", "Comment=\"x/UpdateFiles>y\"") + Entry("b"))));
  EXPECT_THAT(log_.All(), HasSubstr(ErrorLine("Error near ")));
  // Text after the root element is never seen.
  log_.lines.clear();
  // The document ends at its closing root tag, so the broken tag behind it cannot cause an error.
  EXPECT_TRUE(Parse(Doc(Entry("a")) + "<junk"));
  // An empty file, and a root alone.
  log_.lines.clear();
  // Left unsigned, because signature lines would make the file non-empty.
  EXPECT_FALSE(Parse("", nullptr, false));
  EXPECT_THAT(log_.All(), HasSubstr(ErrorLine("near ")));
  log_.lines.clear();
  // Well formed, yet refused: a description without entries or settings is of no use.
  EXPECT_FALSE(Parse(Doc("")));
  EXPECT_TRUE(log_.Contains("No valid information found, giving up"));
  // The excerpt of a faulty document is one line for the log.
  log_.lines.clear();
  // The tags do not match, and the text has line breaks of both kinds near the fault. None of them
  // may reach the log, where they would split one message into several lines.
  EXPECT_FALSE(Parse(Doc("<a>\n<b>\r\n</a>")));
  for (const auto& line : log_.lines) EXPECT_EQ(line.text.find_first_of("\r\n"), std::string::npos) << line.text;
}

TEST_F(UpdateInfoTest, MissingOversizedAndBadlySignedFilesAreRefused) {
  // The same object goes through every step below. It has no verifier at first, so the missing and
  // the oversized file are judged without one.
  UpdateInfo info(path_, folders_, &configuration_, &log_);
  EXPECT_FALSE(info.ParseDescriptionFile(1));
  EXPECT_TRUE(log_.Contains("Failed to find specified file (" + path_ + ")"));

  log_.lines.clear();
  // 16 << 20 is 16777216 bytes of padding, which takes the file just over 16 MiB. It sits in an
  // XML comment, so size is the one thing wrong with the document.
  WriteFile(path_, Doc(Entry("a") + "<!--" + std::string(16 << 20, 'x') + "-->"));
  EXPECT_FALSE(info.ParseDescriptionFile(1));
  EXPECT_TRUE(log_.Contains(ErrorLine("XML file (" + path_ + ") is too large"))) << log_.All();

  SignatureVerifier verifier;
  info.SetSignatureVerifier(&verifier);
  WriteSigned(path_, Doc(Entry("a")));
  // The good parse comes first, to show that the verifier accepts the file before a byte is
  // changed. It also leaves an entry behind for the last check of this test.
  EXPECT_TRUE(info.ParseDescriptionFile(1)) << log_.All();
  // Offset 50 falls inside the value of UpdateDate, well within the signed text.
  FlipByte(path_, 50);
  log_.lines.clear();
  EXPECT_FALSE(info.ParseDescriptionFile(1));
  EXPECT_TRUE(log_.Contains("Wrong signature of update description file (" + path_ + ")")) << log_.All();
  // The entry of the earlier good parse is gone: a refused file does not leave the old list
  // standing.
  EXPECT_EQ(info.GetFileCount(), 0u);
}

TEST_F(UpdateInfoTest, ReparsingEmptiesTheEntriesButKeepsTheVariables) {
  UpdateInfo info(path_, folders_, &configuration_, &log_);
  ASSERT_TRUE(Parse(Doc("<UpdateSettings Name=\"a\" Value=\"1\"/>" + Entry("x") + Entry("y")), &info));
  ASSERT_TRUE(Parse(Doc("<UpdateSettings Name=\"b\" Value=\"2\"/>" + Entry("z")), &info));
  // x and y were replaced by z.
  EXPECT_EQ(info.GetFileCount(), 1u);
  // Variables pile up over the parses: "a" from the first and "b" from the second.
  EXPECT_EQ(info.Data().Variables.size(), 2u);
  // Entries before a failure stay, but the parse fails.
  EXPECT_FALSE(Parse(Doc(Entry("ok") + Entry("bad", "UpdateType=\"x\"")), &info));
  // "ok" was stored before the bad type was met and z was cleared before that, so one entry
  // remains. Callers must go by the return value, not by the count.
  EXPECT_EQ(info.GetFileCount(), 1u);
}

TEST_F(UpdateInfoTest, FlagsAreKeptPerEntryAndBoundedByTheCount) {
  UpdateInfo info(path_, folders_, &configuration_, &log_);
  ASSERT_TRUE(Parse(Doc(Entry("x") + Entry("y")), &info));
  // The two flags are set on different entries, so that mixing up either the index or the flag
  // would show.
  EXPECT_TRUE(info.SetApplicable(1, true));
  EXPECT_TRUE(info.SetRetranslationApplicable(0, true));
  // Index 2 is one past the end. Setters refuse it by returning false, and the getters further
  // down answer false.
  EXPECT_FALSE(info.SetApplicable(2, true));
  EXPECT_FALSE(info.SetRetranslationApplicable(2, true));
  EXPECT_FALSE(info.IsApplicable(0));
  EXPECT_TRUE(info.IsApplicable(1));
  EXPECT_TRUE(info.IsRetranslationApplicable(0));
  EXPECT_FALSE(info.IsApplicable(2));
  EXPECT_FALSE(info.IsRetranslationApplicable(2));
  // The flags travel with a copy of the description.
  UpdateInfo copy = info;
  EXPECT_TRUE(copy.IsApplicable(1));
  // Reading an entry past the end ends the process instead of returning something, so callers have
  // to check the count first.
  EXPECT_DEATH(info.GetFileInfo(2), "index < data.Files.size\\(\\)");

  UpdateInfo::FileInfo desc = MakeDescriptionFileInfo("/var/db/", "master.xml");
  EXPECT_EQ(desc.UpdateType, kUpdateTypeDesc);
  EXPECT_EQ(desc.LocalPath, "/var/db/");
  EXPECT_EQ(desc.LocalPathTemplate, "");
  // The size of a description file is not known from any entry, and -1 stands for that.
  EXPECT_EQ(desc.FileSize, -1);
  info.SetDescriptionEntry(desc);
  EXPECT_TRUE(info.GetDescriptionEntry() == desc);
}

// Adds secondary descriptions to the fixture. A test parses the primary one first, then merges a
// secondary under the entry that lists it.
class MergeTest : public UpdateInfoTest {
 protected:
  std::string Secondary(const std::string& name, const std::string& body) {
    const std::string path = dir_ / name;
    // The date differs from the primary's, so a test can tell whose date is reported after a
    // merge.
    WriteSigned(path, Doc(body, "UpdateDate=\"01012010 0000\""));
    return path;
  }
};

TEST_F(MergeTest, SecondaryEntriesFollowTheirParentAndDuplicatesAreSkipped) {
  UpdateInfo info(path_, folders_, &configuration_, &log_);
  ASSERT_TRUE(
      Parse(Doc(Entry("base.zeb") + Entry("sec.xml", "UpdateType=\"desc\" UpdateObligation=\"optional\"")), &info));
  // A copy, because the merge appends to the list this entry lives in, and the entry is compared
  // again afterwards.
  const UpdateInfo::FileInfo parent = info.GetFileInfo(1);
  const std::string second =
      Secondary("sec.xml", "<UpdateSettings Name=\"v\" Value=\"1\"/>" + Entry("base.zeb") + Entry("new.zeb") +
                               Entry("new.zeb") + Entry("third.xml", "UpdateType=\"desc\""));
  ASSERT_TRUE(info.MergeDescription(second, parent)) << log_.All();
  // Two entries from the primary and four offered, of which two are dropped: base.zeb is already
  // in the primary, and the second new.zeb repeats the first. That leaves 2 + 2 = 4.
  ASSERT_EQ(info.GetFileCount(), 4u);
  EXPECT_EQ(info.GetFileInfo(2).Filename, "new.zeb");
  // Index 1 is sec.xml, the entry passed as parent.
  EXPECT_EQ(info.GetFileInfo(2).ParentIndex, 1);
  EXPECT_FALSE(info.GetFileInfo(2).UpdateObligation);  // the parent's obligation is the default
  EXPECT_EQ(info.GetFileInfo(3).ParentIndex, 1);
  const std::string product = dir_ / "product/";
  // The message names the full local path and where the file was listed first. That is the primary
  // here, and the secondary itself in the next check.
  EXPECT_TRUE(log_.Contains("Duplicate entry (" + product +
                            "base.zeb) exists in already parsed description (primary description)"))
      << log_.All();
  EXPECT_TRUE(log_.Contains("Duplicate entry (" + product + "new.zeb) exists in already parsed description (" +
                            product + "sec.xml)"));
  // Filled with three blank elements beforehand, so the size of 1 proves that the list is replaced
  // and not appended to.
  std::vector<SecondaryDescription> secondaries(3);
  ASSERT_TRUE(info.GetSecondaryDescriptions(secondaries));
  ASSERT_EQ(secondaries.size(), 1u);
  EXPECT_EQ(secondaries[0].Path, second);
  EXPECT_TRUE(secondaries[0].Parent == parent);
  ASSERT_EQ(secondaries[0].Variables.size(), 1u);

  // A description brought by a secondary can itself be merged.
  const std::string third = Secondary("third.xml", Entry("deep.zeb"));
  // third.xml is entry 3, itself merged a moment ago. Its file becomes entry 4 with parent 3, so
  // the parent indexes form a chain back to the primary.
  ASSERT_TRUE(info.MergeDescription(third, info.GetFileInfo(3)));
  EXPECT_EQ(info.GetFileInfo(4).ParentIndex, 3);
  EXPECT_EQ(info.GetUpdateDate(), kDate);  // the secondary's date is not used
}

TEST_F(MergeTest, MergeFailsForAnUnknownParentOrAFaultySecondary) {
  UpdateInfo info(path_, folders_, &configuration_, &log_);
  ASSERT_TRUE(Parse(Doc(Entry("sec.xml", "UpdateType=\"desc\"")), &info));
  UpdateInfo::FileInfo stranger = info.GetFileInfo(0);
  // The name still matches and just the size differs. The parent is found by its contents, so a
  // changed copy is not recognised.
  stranger.FileSize = 11;
  const std::string second = Secondary("sec.xml", Entry("x.zeb"));
  EXPECT_FALSE(info.MergeDescription(second, stranger));
  EXPECT_TRUE(log_.Contains("Internal error, no parent for passed entry found"));
  std::vector<SecondaryDescription> secondaries;
  info.GetSecondaryDescriptions(secondaries);
  // The refused merge must not be remembered as a secondary, or its path would be reported as part
  // of the set.
  EXPECT_TRUE(secondaries.empty());
  EXPECT_EQ(info.GetFileCount(), 1u);

  EXPECT_FALSE(info.MergeDescription(dir_ / "absent.xml", info.GetFileInfo(0)));
  EXPECT_TRUE(log_.Contains("Failed to parse secondary update description file"));
  // The message is kept on the object that was merged into, so the caller can learn which file
  // failed and why.
  EXPECT_THAT(info.ParseError(), HasSubstr("absent.xml: it is missing"));
}

// A file listed again with other contents, by the primary description or
// by the part itself, refuses the part whole: either entry could win.
TEST_F(MergeTest, APartListingAFileAgainWithOtherContentsIsRefused) {
  const std::string product = dir_ / "product/";
  // Entry gives size 10 by default, so FileSize 11 makes the first pair differ; the second pair
  // differs in its signature text. An identical repeat would just be skipped, as the duplicates
  // test shows.
  for (const auto& [what, primary, part] :
       {std::tuple{"against the primary", Entry("a.zeb"), Entry("a.zeb", "FileSize=\"11\"")},
        std::tuple{"within the part", std::string(), Entry("b.zeb") + Entry("b.zeb", "FileSign=\"other\"")}}) {
    SCOPED_TRACE(what);
    UpdateInfo info(path_, folders_, &configuration_, &log_);
    ASSERT_TRUE(Parse(Doc(primary + Entry("sec.xml", "UpdateType=\"desc\"")), &info));
    // 2 in the first case and 1 in the second. sec.xml is written last both times, so before - 1
    // is its index.
    const unsigned before = info.GetFileCount();
    EXPECT_FALSE(info.MergeDescription(Secondary("sec.xml", part), info.GetFileInfo(before - 1)));
    EXPECT_THAT(info.ParseError(), HasSubstr("with other contents"));
    // Nothing of the part stays. In the second case the first b.zeb was acceptable when it was
    // read, yet it has to go as well.
    EXPECT_EQ(info.GetFileCount(), before);
  }
}

}  // namespace
