// The object scan on the core itself: its events, the kinds of objects it
// refuses, the name masks, the sub-type cache of table 4, reports of every
// entry and the every-position search.
#include <filesystem>
#include <string>

#include "common/testing/temp_folder.h"
#include "engine/core/bases/base_set.h"
#include "engine/core/file/sign_check_file.h"
#include "engine/core/scan/matcher.h"
#include "engine/core/scan/names.h"
#include "engine/core/scan/archive.h"
#include "engine/core/scan/object_scan.h"
#include "engine/core/runtime/events.h"
#include "engine/core/scan/scan_internal.h"
#include "engine/core/support/disk.h"
#include "engine/core/support/efile.h"
#include "engine/core/tests/support/core_fixture.h"
#include "engine/core/tests/support/scan_bases.h"

namespace {

using scan::ObjectRecord;
namespace mode = scan::mode;
namespace rf = scan::rf;
namespace sev = scan::sev;
using testbase::kEicar;

class ObjectScanTest : public testbase::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    answers[ev::kSignCheck] = [](const void* data) { return sign_check_subject(data, nullptr, 0); };
    testbase::write_scan_bases(dir);
    ASSERT_EQ(load_base_set(core, (dir + "/zeb.set").c_str()), 1);
    // Each test takes the block cache once here and gives it back in TearDown, so the two calls
    // must stay a pair.
    zumio::block_cache_acquire();
  }
  void TearDown() override { zumio::block_cache_release(); }

  // Only these four codes are read as an ObjectRecord; the data of other codes is left alone. Name
  // and result are copied as they stand at the event, since the scan may still change the record.
  // Every event then goes on to CoreFixture.
  int32_t on_event(uint32_t code, const void* data) override {
    if (code == sev::kObjectDone || code == sev::kDetected || code == sev::kWarning || code == sev::kObjectBegin) {
      const auto* record = static_cast<const ObjectRecord*>(data);
      objects.push_back({code, record->name, record->result});
    }
    return CoreFixture::on_event(code, data);
  }

  ObjectRecord Scan(const std::string& path, uint32_t mode) {
    ObjectRecord record;
    record.mode = mode;
    // A path longer than record.name is cut, but still ends in NUL.
    std::snprintf(record.name, sizeof record.name, "%s", path.c_str());
    scan::scan_object(core, record);
    return record;
  }

  std::string Write(const std::string& name, const std::string& content) {
    testbase::write_text(dir + "/" + name, content);
    return dir + "/" + name;
  }

  struct ObjectEvent {
    uint32_t code;
    std::string name;
    uint32_t result;
  };
  // Sees only the four codes that on_event stores, and gives 0 for others. Codes such as
  // sev::kCureQuery and sev::kMatchNotice have to be counted with the inherited count instead.
  size_t Count(uint32_t code) const {
    size_t n = 0;
    for (const ObjectEvent& e : objects) n += e.code == code;
    return n;
  }

  // Must stay declared before dir: members are initialised in order of declaration, and dir takes
  // its value from folder_.
  const TempFolder folder_{"engine_object"};
  std::string dir = folder_.path();
  std::vector<ObjectEvent> objects;
};

// Which files a scan takes (mode::kWhichFiles): every file, or those the
// inclusion masks name.
constexpr uint32_t kEveryFile = 2;
constexpr uint32_t kIncludedFiles = 3;
// The matcher option that reports every match with sev::kMatchNotice.
constexpr uint32_t kReportMatches = 0x2;
// An object type the scan does not know.
constexpr uint16_t kUnknownObjectType = 0x30;

// The sector services never transfer more than the buffer checked for them.
TEST_F(ObjectScanTest, SectorHooksRefuseMoreThanTheCheckedBuffer) {
  // 1474560 bytes are 2880 sectors of 512 bytes, the size of a 1.44 MB floppy disk.
  const std::string image = Write("floppy.img", std::string(1474560, '\0'));
  ASSERT_TRUE(zumio::disk_open(image.c_str()));
  // The hooks are installed by hand, because this test calls them directly and runs no scan.
  scan::install_scan_hooks(core);
  std::vector<uint8_t> buffer(1024);
  // Two sectors need 1024 bytes, so a buffer of 1023 refuses the whole request; no shorter
  // transfer is reported as done.
  const struct {
    uint16_t count;
    uint32_t size;
    bool done;
  } cases[] = {{1, 512, true}, {2, 1024, true}, {2, 512, false}, {2, 1023, false}};
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.count) + " sectors into " + std::to_string(c.size) + " bytes";
    EXPECT_EQ(core.hooks.sectors_lba(0, c.count, buffer.data(), c.size, false), c.done) << label;
    // Sectors count from 1 in cylinder, head and sector addressing, hence 0x0001 here where the
    // linear call takes 0.
    EXPECT_EQ(core.hooks.sectors_chs(0x0001, 0, c.count, buffer.data(), c.size, false), c.done) << label;
  }
  zumio::disk_close();
  // The hooks stay installed after the image is closed, so they must refuse even a request that
  // fits its buffer.
  EXPECT_FALSE(core.hooks.sectors_lba(0, 1, buffer.data(), 512, false));
}

TEST_F(ObjectScanTest, FolderIsNotScannedButReported) {
  const ObjectRecord record = Scan(dir, kEveryFile);
  // Both flags have to be set; comparing with the pair after masking leaves other result bits
  // free.
  EXPECT_EQ(record.result & (rf::kReadFailed | rf::kNotScanned), rf::kReadFailed | rf::kNotScanned);
  EXPECT_EQ(Count(sev::kObjectDone), 1u);
}

TEST_F(ObjectScanTest, UnknownObjectTypeEndsWithoutReport) {
  ObjectRecord record;
  record.object_type = kUnknownObjectType;
  scan::scan_object(core, record);
  // An exact comparison: the unknown type is the only flag set, and the scan ends before the event
  // that reports an object as done.
  EXPECT_EQ(record.result, rf::kUnknownType);
  EXPECT_EQ(Count(sev::kObjectDone), 0u);
}

TEST_F(ObjectScanTest, MissingFileIsAReadFailure) {
  EXPECT_EQ(Scan(dir + "/absent", kEveryFile).result & rf::kReadFailed, rf::kReadFailed);
}

TEST_F(ObjectScanTest, InclusionModeWithoutMasksScansNothing) {
  const ObjectRecord record = Scan(Write("eicar.com", kEicar), kIncludedFiles);
  // The file would be detected if it were scanned. Keeping kDetected in the mask proves that it
  // was not, as an empty inclusion list selects no file.
  EXPECT_EQ(record.result & (rf::kNotScanned | rf::kDetected), rf::kNotScanned);
}

TEST_F(ObjectScanTest, ExcludedNameIsNotOpened) {
  scan::mask_list_add(core.exclusion_masks, "*.com");
  const ObjectRecord record = Scan(Write("eicar.com", kEicar), kEveryFile | mode::kSkipExcluded);
  // Exact equality also rules out kReadFailed and kDetected, although the file exists and holds
  // content that the other tests detect.
  EXPECT_EQ(record.result, rf::kNotScanned);
  EXPECT_EQ(Count(sev::kDetected), 0u);
}

TEST_F(ObjectScanTest, OpenOnlyModeScansNothing) {
  // Being left out by request has a flag of its own, separate from the kNotScanned of an excluded
  // file.
  EXPECT_EQ(Scan(Write("eicar.com", kEicar), kEveryFile | mode::kOpenOnly).result, rf::kNotScannedByRequest);
}

TEST_F(ObjectScanTest, ReportOnlyDetectsWithoutAsking) {
  const ObjectRecord record = Scan(Write("eicar.com", kEicar), kEveryFile | mode::kReportOnly);
  EXPECT_EQ(record.result & rf::kDetected, rf::kDetected);
  EXPECT_EQ(Count(sev::kDetected), 1u);
  EXPECT_EQ(count(sev::kCureQuery), 0u);
  EXPECT_STREQ(record.detection_name, "EICAR-Test-File");
}

TEST_F(ObjectScanTest, WarningsAtOnceUnderTheWarnAtOnceMode) {
  std::string changed = kEicar;
  // One wrong byte at the end turns the detection into a warning, and the name then arrives in
  // warning_name instead of detection_name.
  changed.back() = '?';
  const ObjectRecord record = Scan(Write("changed", changed), kEveryFile | mode::kReportOnly | mode::kWarnAtOnce);
  EXPECT_EQ(record.result & (rf::kWarning | rf::kDetected), rf::kWarning);
  EXPECT_EQ(Count(sev::kWarning), 1u);  // at once, not again at the end
  EXPECT_STREQ(record.warning_name, "EICAR-Test-File");
}

TEST_F(ObjectScanTest, EveryPositionSearchFindsEmbeddedRecords) {
  // Past the first page, so that only the every-position search can see it.
  const std::string content = std::string(40000, '.') + kEicar + std::string(100, '.');
  EXPECT_EQ(Scan(Write("embedded", content), kEveryFile | mode::kReportOnly).result & rf::kDetected, 0u);
  // Content and path are the same as in the scan above, so the added mode alone accounts for the
  // detection.
  const ObjectRecord record = Scan(Write("embedded", content), kEveryFile | mode::kReportOnly | mode::kEveryPosition);
  EXPECT_EQ(record.result & rf::kDetected, rf::kDetected);
  EXPECT_STREQ(record.detection_name, "EICAR-Test-File");
}

TEST_F(ObjectScanTest, MatchNoticeUnderMatcherOption) {
  scan::matcher_options() = kReportMatches;
  Scan(Write("eicar.com", kEicar), kEveryFile | mode::kReportOnly);
  // matcher_options() hands out a reference to a setting that outlasts the scan, so it is put back
  // to 0 before later tests run.
  scan::matcher_options() = 0;
  EXPECT_EQ(count(sev::kMatchNotice), 1u);
  // The page keeps the details of the last match after the scan has returned, so they can be read
  // here.
  EXPECT_EQ(core.page.u32(page::kLastMatchTable), 4u);
  EXPECT_EQ(core.page.u32(page::kLastMatchTwo), 2u);
}

// Under mode::kEveryEntry the entries go on after a detection: a file with two
// infected entries reports two detections; without the mode, the first ends it.
TEST_F(ObjectScanTest, ReportEveryEntryGoesOnAfterADetection) {
  // Replaces the bases that SetUp wrote with ones using the "two_entries" format module, then
  // loads the set again.
  testbase::write_scan_bases(dir, {.format_module = "two_entries"});
  ASSERT_EQ(load_base_set(core, (dir + "/zeb.set").c_str()), 1);
  std::string content = kEicar;
  // Padding the first copy with spaces to 1024 bytes makes the second one start at offset 1024.
  content.resize(1024, ' ');
  content += kEicar;
  const std::string path = Write("two.bin", content);
  for (const bool every : {false, true}) {
    // Clearing the events makes each count belong to one scan; otherwise the second round would
    // include the first one's detection.
    objects.clear();
    const ObjectRecord record = Scan(path, kEveryFile | mode::kReportOnly | (every ? mode::kEveryEntry : 0u));
    EXPECT_EQ(Count(sev::kDetected), every ? 2u : 1u) << every;
    EXPECT_EQ(record.result & rf::kDetected, rf::kDetected) << every;
  }
}

TEST_F(ObjectScanTest, EntryNamesAreCutWithAMark) {
  char out[scan::kNameSize];
  const std::string entry(600, 'e');
  // The prefix "/tmp/a.zip/" of 11 characters, 482 of the 600 entry characters and the 5 of the
  // mark make 498.
  scan::nested_entry_name("/tmp/a.zip", entry.c_str(), out);
  EXPECT_EQ(std::string(out), "/tmp/a.zip/" + std::string(482, 'e') + " ... ");
  const std::string object(492, 'o');
  scan::nested_entry_name(object.c_str(), "short", out);
  // A long object name is cut to 482 characters as well, and the mark goes before the slash, so
  // the short entry name survives whole.
  EXPECT_EQ(std::string(out), object.substr(0, 482) + " ... /short");
  EXPECT_LT(std::strlen(out), scan::kNameSize);
}

}  // namespace
