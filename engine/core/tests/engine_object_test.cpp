// The engine object: states, errors, the bases info, the load callback, the
// vendor keys file and the status word.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/core/engine/core_api.h"
#include "engine/core/tests/support/engine_fixture.h"

namespace {

using testbase::kEicar;

// Drives the engine object through a recording host and checks what callers see: error codes,
// state(), status words and the flat core calls. A test usually writes bases into a folder, loads
// them, then scans small files with the same engine. LoadError and ScanError turn a thrown
// ZumAVerror into its code, with 0 for a call that threw nothing. Both use the fixture's engine
// pointer, so it must be set first. The process accepts one engine at a time, so a test that wants
// a fresh one must drop the old one before.
class EngineObjectTest : public testbase::EngineFixture {
 protected:
  uint32_t LoadError(const char* folder) {
    try {
      engine->LoadBases(folder, nullptr, nullptr);
    } catch (const ZumAVerror& e) {
      return e.code();
    }
    return 0;
  }
  // Drops the status word: 0 says only that nothing was thrown, not that the file is free of
  // detections.
  uint32_t ScanError(const char* path) {
    try {
      engine->ScanFile(path, testbase::kNoCure, nullptr);
    } catch (const ZumAVerror& e) {
      return e.code();
    }
    return 0;
  }
};

TEST_F(EngineObjectTest, MissingBasesFolderLeavesTheStateUnchanged) {
  engine = std::make_unique<testbase::RecordingEngine>();
  EXPECT_EQ(LoadError((dir + "/missing").c_str()), zumerr::kDirectoryNotFound);
  EXPECT_EQ(engine->state(), ZumAvEngine::kNone);
  // A null folder is reported like a missing one.
  EXPECT_EQ(LoadError(nullptr), zumerr::kDirectoryNotFound);
}

TEST_F(EngineObjectTest, BadSignatureFailsTheLoadAndLaterLoadsAreBusy) {
  testbase::ScanBasesOptions options;
  options.corrupt_signature = true;
  testbase::write_scan_bases(bases, options);
  engine = std::make_unique<testbase::RecordingEngine>();
  EXPECT_EQ(LoadError(bases.c_str()), zumerr::kIntegrity);
  // The failed signature leaves the engine in kLoading, unlike a missing folder, which is refused
  // with the state still kNone. That is why the next load gets kBusy and the scan kNotReady.
  EXPECT_EQ(engine->state(), ZumAvEngine::kLoading);
  EXPECT_EQ(LoadError(bases.c_str()), zumerr::kBusy);
  EXPECT_EQ(ScanError(WriteFile("x", kEicar).c_str()), zumerr::kNotReady);
}

// The list says which base files load and base files carry code: the engine
// refuses an unsigned or badly signed list as it does a base file.
TEST_F(EngineObjectTest, UnsignedSetListIsRefused) {
  testbase::write_scan_bases(bases);
  // Replaces only the list, with plain text that has no signature. The base files stay as
  // write_scan_bases made them, so the refusal comes from the list.
  testbase::write_text(bases + "/zeb.set", "scan.zeb\n");
  engine = std::make_unique<testbase::RecordingEngine>();
  EXPECT_EQ(LoadError(bases.c_str()), zumerr::kIntegrity);
  EXPECT_EQ(ScanError(WriteFile("x", kEicar).c_str()), zumerr::kNotReady);
}

// A load from a hook of a running scan would free the core in use: it is
// refused, and the scan and the loaded bases go on unchanged.
TEST_F(EngineObjectTest, LoadDuringAScanIsRefused) {
  class ReloadingEngine : public testbase::RecordingEngine {
   public:
    // Runs inside ScanFile, so the load below meets a scan in progress. The exception is caught
    // here so that it does not unwind through the scan.
    int OnObjectBegin() override {
      try {
        LoadBases(folder.c_str(), nullptr, nullptr);
      } catch (const ZumAVerror& e) {
        codes.push_back(e.code());
      }
      // The flat calls report the refusal by returning 0 instead of throwing.
      EXPECT_EQ(core_load_set("zeb.set"), 0);
      EXPECT_EQ(core_create(), 0);
      return 0;
    }
    std::string folder;
    std::vector<uint32_t> codes;
  };
  testbase::write_scan_bases(bases);
  auto reloading = std::make_unique<ReloadingEngine>();
  // Moving the pointer into the fixture hands over ownership but does not move the object, so this
  // reference stays valid and still gives access to folder and codes.
  ReloadingEngine& host = *reloading;
  host.folder = bases;
  // No scan is running yet, so this load is accepted. The hook needs folder set before the first
  // scan.
  host.LoadBases(bases.c_str(), nullptr, nullptr);
  engine = std::move(reloading);
  EXPECT_EQ(engine->ScanFile(WriteFile("eicar.com", kEicar).c_str(), testbase::kNoCure, nullptr), 0x0004u);
  // Checked before the second scan, because the hook runs again there and adds another code.
  EXPECT_EQ(host.codes, std::vector<uint32_t>{zumerr::kBusy});
  EXPECT_EQ(engine->state(), ZumAvEngine::kLoaded);
  EXPECT_EQ(engine->ScanFile(WriteFile("eicar2.com", kEicar).c_str(), testbase::kNoCure, nullptr), 0x0004u);
}

TEST_F(EngineObjectTest, WorkingFolderIsRestoredAfterAFailedLoad) {
  testbase::ScanBasesOptions options;
  options.corrupt_signature = true;
  testbase::write_scan_bases(bases, options);
  const std::string before = std::filesystem::current_path();
  engine = std::make_unique<testbase::RecordingEngine>();
  // The code itself does not matter here; the load only has to fail partway.
  LoadError(bases.c_str());
  EXPECT_EQ(std::filesystem::current_path().string(), before);
}

TEST_F(EngineObjectTest, MissingEntryPointIsACorruptedBase) {
  testbase::ScanBasesOptions options;
  options.format_module = "entries_partial";  // has no _GetArchOffs
  testbase::write_scan_bases(bases, options);
  engine = std::make_unique<testbase::RecordingEngine>();
  EXPECT_EQ(LoadError(bases.c_str()), zumerr::kCorruptedBase);
}

TEST_F(EngineObjectTest, MissingBaseFileAsksTheHostAndIsNotFound) {
  testbase::write_set_list(bases, {"absent.zeb"});
  engine = std::make_unique<testbase::RecordingEngine>();
  EXPECT_EQ(LoadError(bases.c_str()), zumerr::kFileNotFound);
  // Stops the test on an empty list, since the next line reads element 0.
  ASSERT_FALSE(engine->missing.empty());
  EXPECT_EQ(engine->missing[0].second, 2054u);
}

TEST_F(EngineObjectTest, ReloadReplacesTheBases) {
  LoadStandardBases();
  EXPECT_EQ(engine->ScanFile(WriteFile("eicar.com", kEicar).c_str(), testbase::kNoCure, nullptr), 0x4u);
  // A load is accepted in kLoaded, whereas a load stuck in kLoading blocks the next one with
  // kBusy.
  engine->LoadBases(bases.c_str(), nullptr, nullptr);
  EXPECT_EQ(engine->state(), ZumAvEngine::kLoaded);
  EXPECT_EQ(engine->ScanFile((dir + "/eicar.com").c_str(), testbase::kNoCure, nullptr), 0x4u);
}

TEST_F(EngineObjectTest, BasesInfoAndLoadCallback) {
  testbase::write_scan_bases(bases);
  engine = std::make_unique<testbase::RecordingEngine>();
  // Before any load there is no info to return, so the call throws rather than giving an empty
  // record.
  EXPECT_THROW(engine->GetBasesInfo(), ZumAVerror);
  std::vector<std::string> names;
  // The lambda captures nothing; the vector reaches it through the context argument, which
  // LoadBases hands back with each name.
  engine->LoadBases(bases.c_str(), &names, [](const char* name, void* context, uint32_t code) {
    EXPECT_EQ(code, 272u);
    static_cast<std::vector<std::string>*>(context)->push_back(name);
  });
  const ZumBasesInfo& info = engine->GetBasesInfo();
  EXPECT_EQ(info.year, 2026);
  EXPECT_EQ(info.month, 12);
  EXPECT_EQ(info.day, 1);
  EXPECT_EQ(info.records_count, 13u);
  EXPECT_EQ(info.names_count, 13u);
  EXPECT_NE(info.name.find("scan.zeb"), std::string::npos);
  // Comparing whole vectors also fixes the order and rules out repeats: 13 names, matching both
  // counts above.
  EXPECT_EQ(names, (std::vector<std::string>{"EICAR-Test-File", "Cure.Target", "Cure.Std", "Toy.Packer", "Bomb.Packer",
                                             "ZIP", "LoopArc", "Heur.Suspect", "Trusted.Vendor", "Boot.Virus", "Mail",
                                             "MailBase", "SkipArc"}));
}

TEST_F(EngineObjectTest, VendorKeysComeFromASignedFileOfTheRightRoot) {
  testbase::write_scan_bases(bases);
  engine = std::make_unique<testbase::RecordingEngine>();
  engine->LoadBases(bases.c_str(), nullptr, nullptr);
  EXPECT_EQ(engine->vendor_key_count(), 0u);  // no zeb.vnd: the load goes on

  // Base files verify against the built-in key or any vendor key.
  const std::string key = std::string(VESTRA_TEST_SIGN_KEY);
  const testbase::Bytes raw = testbase::read_file(key + ".rec");
  const testbase::Bytes text = testbase::read_file(key + ".txt");
  // Two entries go into the file, so a count of 2 after the reload means that both were accepted.
  testbase::write_vendor_keys(bases + "/zeb.vnd",
                              {std::string(raw.begin(), raw.end()), std::string(text.begin(), text.end())});
  engine->LoadBases(bases.c_str(), nullptr, nullptr);
  EXPECT_EQ(engine->vendor_key_count(), 2u);
  EXPECT_EQ(engine->ScanFile(WriteFile("eicar.com", kEicar).c_str(), testbase::kNoCure, nullptr), 0x4u);

  // The file now carries another root value. The load still succeeds, and the count falls from 2
  // to 0 because keys from the previous load are not kept.
  testbase::write_vendor_keys(bases + "/zeb.vnd", {"key"}, 0x1080005);
  engine->LoadBases(bases.c_str(), nullptr, nullptr);
  EXPECT_EQ(engine->vendor_key_count(), 0u);

  testbase::write_vendor_keys(bases + "/zeb.vnd", {"key"});
  testbase::Bytes data = testbase::read_file(bases + "/zeb.vnd");
  // Flipping a bit after signing always changes the byte, whatever it held, so the signature no
  // longer matches. Unlike a bad zeb.set, this does not fail the load.
  data[20] ^= 1;
  testbase::write_file(bases + "/zeb.vnd", data);
  engine->LoadBases(bases.c_str(), nullptr, nullptr);
  EXPECT_EQ(engine->vendor_key_count(), 0u);
}

TEST_F(EngineObjectTest, ScanFileArgumentErrors) {
  engine = std::make_unique<testbase::RecordingEngine>();
  EXPECT_EQ(ScanError(WriteFile("x", "x").c_str()), zumerr::kNotReady);
  // The first engine must go before another is made, since a second one aborts the process.
  engine.reset();
  LoadStandardBases();
  EXPECT_EQ(ScanError(nullptr), zumerr::kInvalidArgument);
  EXPECT_EQ(ScanError(dir.c_str()), zumerr::kInvalidArgument);
  EXPECT_EQ(ScanError((dir + "/missing").c_str()), zumerr::kFileNotFound);
  // "x" is a regular file from the first scan, so the lookup fails with ENOTDIR rather than
  // ENOENT. Both give kFileNotFound.
  EXPECT_EQ(ScanError((dir + "/x/below").c_str()), zumerr::kFileNotFound);
  // A name of 600 characters is over the usual limit of 255 for one path component, so the lookup
  // fails with a different error, which maps to kUnexpected.
  EXPECT_EQ(ScanError(("/" + std::string(600, 'a')).c_str()), zumerr::kUnexpected);
  // Cancel with no scan running throws and leaves the state at kLoaded.
  EXPECT_THROW(engine->Cancel(), ZumAVerror);
  EXPECT_EQ(engine->state(), ZumAvEngine::kLoaded);
}

TEST_F(EngineObjectTest, UnsearchableFolderIsPermissionDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root searches every folder; run as another user to check EACCES";
  LoadStandardBases();
  const std::string locked = dir + "/locked";
  std::filesystem::create_directory(locked);
  WriteFile("locked/file", "x");
  // Without search permission on the folder, looking up the file fails with EACCES even though the
  // file exists.
  chmod(locked.c_str(), 0);
  EXPECT_EQ(ScanError((locked + "/file").c_str()), zumerr::kPermission);
  // Gives the rights back, or an ordinary user could not remove the folder's contents afterwards.
  chmod(locked.c_str(), 0700);
}

TEST_F(EngineObjectTest, ErrorTexts) {
  EXPECT_STREQ(ZumAVerror(zumerr::kCorruptedBase).text(), "Corrupted AV base");
  EXPECT_STREQ(ZumAVerror(zumerr::kBusy).text(), "Engine is busy");
  EXPECT_STREQ(ZumAVerror(zumerr::kPermission).text(), "Permission denied");
}

TEST_F(EngineObjectTest, CallerFlagsBecomeModeFlags) {
  // 0x2 is set even when the caller passes no flags.
  EXPECT_EQ(ZumModeFlags(0), 0x2u);
  EXPECT_EQ(ZumModeFlags(0x2), 0x2u);
  // 0x1C80 is 0x1000, 0x800, 0x400 and 0x80: four caller bits that add four mode bits to 0x2.
  EXPECT_EQ(ZumModeFlags(0x1C80), 0x2u | 0x100000 | 0x40000 | 0x800000 | 0x10000);
  EXPECT_EQ(ZumModeFlags(0x4 | 0x8), 0x6002u);
  // Five caller bits add six mode bits, so the mapping is not one to one. 0x2000 also appears in
  // the case above, so different caller flags can set the same mode bit.
  EXPECT_EQ(ZumModeFlags(0x10 | 0x20 | 0x40 | 0x100 | 0x200), 0x3002u | 0x4000000 | 0x20000 | 0x400 | 0x400000);
}

TEST_F(EngineObjectTest, EventsWithoutAnEngineAreNotReady) {
  try {
    EngineEventCallback(258, nullptr);
    FAIL() << "no exception";
  } catch (const ZumAVerror& e) {
    EXPECT_EQ(e.code(), zumerr::kNotReady);
  }
}

TEST_F(EngineObjectTest, FlatInterfaceBasics) {
  EXPECT_EQ(core_version(), 0x30000u);
  EXPECT_EQ(core_set_stop_if(0, 5), 0u);
  EXPECT_EQ(core_process_object(nullptr), 0u);
  uint8_t area[38992] = {1, 2, 3};
  uint8_t* saved = core_save_pages(area);
  ASSERT_NE(saved, nullptr);
  // Changing the area after the save shows that the saved pages are a copy, not a view of the same
  // memory.
  area[0] = 9;
  core_restore_pages(area, saved);
  EXPECT_EQ(area[0], 1);
  core_restore_pages(area, nullptr);
}

using EngineObjectDeathTest = EngineObjectTest;

TEST_F(EngineObjectDeathTest, SecondEngineAborts) {
  engine = std::make_unique<testbase::RecordingEngine>();
  // The statement runs in a child process, so the abort does not take the first engine or the test
  // program with it.
  EXPECT_DEATH(testbase::RecordingEngine second, "");
}

}  // namespace
