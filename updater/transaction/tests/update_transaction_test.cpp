// UpdaterTransaction over a parsed description with two secondary
// descriptions: components by parent entry, a failed component undone
// alone, versions and variables handed on only for what was applied.
#include "updater/transaction/update_transaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "updater/model/local_file.h"
#include "updater/model/map_string_string.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/transfer/product_configuration_data.h"
#include "updater/transaction/tests/transaction_test_util.h"

namespace {

using testing::ElementsAre;

// Runs an UpdaterTransaction on real files and checks its result, its output lists and what
// reaches the configuration. The fixture parses a signed primary description, merges two secondary
// ones into it and hands the result to the transaction; tests then queue operations through Add
// and start them with Run. This class stands in for the product configuration: it accepts every
// variable and keeps each applied variable and version as a string, in call order, so a test can
// see exactly which components were reported.
class RecordingConfiguration : public ProductConfiguration {
 public:
  ProductConfigurationData* Get() override { return &data; }
  bool CheckVariable(const STRING&, const STRING&) override { return true; }
  int ApplyVariable(const STRING& name, const STRING&, const STRING& value) override {
    applied.push_back(name + "=" + value);
    return 0;
  }
  int SetVersion(const STRING& application, const STRING& component, const STRING& version) override {
    versions.push_back(application + "/" + component + "/" + version);
    return 0;
  }
  ProductConfigurationData data;
  std::vector<std::string> applied;
  std::vector<std::string> versions;
};

// Get returns the public member, so a test can change a setting through settings_.data after the
// transaction was built with a pointer to this object.
class FixedSettings : public UpdaterSettings {
 public:
  FixedSettings() : UpdaterSettings("1234", "5.0", "Updater", nullptr) {}
  UpdaterSettingsData* Get() override { return &data; }
  UpdaterSettingsData data;
};

std::string Description(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<UpdateFiles UpdateDate=\"13052004 1530\">\n" + body + "\n</UpdateFiles>\n";
}

// Size and date are the same for every entry and do not match the files: FileSize says 10, while
// "new bin/engine" has 14 bytes. The tests still expect plain replaces of such files to succeed.
std::string Entry(const std::string& name, const std::string& attributes) {
  return "<FileDescription Filename=\"" + name + "\" FileSize=\"10\" FileDate=\"01012004 1200\" " + attributes + "/>\n";
}

class UpdaterTransactionTest : public testing::Test {
 protected:
  // Entries: 0 engine (code, no parent), 1 one.xml and 2 two.xml (desc),
  // 3 a.avc (from one.xml), 4 b.avc (from two.xml).
  UpdaterTransactionTest() {
    // The constructor checks with EXPECT, as the ASSERT macros return from the function and cannot
    // be used in a constructor.
    for (const char* folder : {"product/bin", "product/data", "download/bin", "download/data", "reserve", "desc"})
      MakeDirs(dir_ / folder, nullptr);
    folders_.Set("%Folder%", dir_ / "product/");
    WriteSigned(dir_ / "desc/primary.xml",
                Description("<UpdateSettings Name=\"primary\" Value=\"1\"/>" +
                            Entry("engine",
                                  "UpdateType=\"code\" LocalPath=\"%Folder%/bin\" ApplicationID=\"app\" "
                                  "ComponentID=\"eng\" ToAppVersion=\"2.0\"") +
                            Entry("one.xml", "UpdateType=\"desc\"") + Entry("two.xml", "UpdateType=\"desc\"")));
    WriteSigned(dir_ / "desc/one.xml", Description("<UpdateSettings Name=\"one\" Value=\"1\"/>" +
                                                   Entry("a.avc", "UpdateType=\"base\" LocalPath=\"%Folder%/data\"")));
    WriteSigned(dir_ / "desc/two.xml", Description("<UpdateSettings Name=\"two\" Value=\"2\"/>" +
                                                   Entry("b.avc", "UpdateType=\"base\" LocalPath=\"%Folder%/data\"")));
    UpdateInfo info(dir_ / "desc/primary.xml", folders_, &configuration_, &log_);
    EXPECT_TRUE(info.ParseDescriptionFile(1)) << log_.All();
    // The merge order fixes the indexes the tests use: the primary description fills 0 to 2,
    // one.xml then brings a.avc as 3 and two.xml brings b.avc as 4. The second argument is the
    // entry the merged files belong to.
    EXPECT_TRUE(info.MergeDescription(dir_ / "desc/one.xml", info.GetFileInfo(1))) << log_.All();
    EXPECT_TRUE(info.MergeDescription(dir_ / "desc/two.xml", info.GetFileInfo(2))) << log_.All();
    EXPECT_EQ(info.GetFileCount(), 5u);
    transaction_.SetUpdateInfo(info);
    // Old and new contents differ in their first word, so reading a product file later tells
    // whether it was replaced or left as it was.
    for (const char* file : {"bin/engine", "data/a.avc", "data/b.avc"}) {
      WriteFile(dir_ / "product/" + file, std::string("old ") + file);
      WriteFile(dir_ / "download/" + file, std::string("new ") + file);
    }
    WriteFile(dir_ / "download/one.xml", "one");
  }

  UpdateInfo::FileInfo EntryAt(unsigned index) { return transaction_.GetUpdateInfo().GetFileInfo(index); }
  // Queues the parsed entry at index. Without a source, the download folder mirrors the product
  // folder: the "product/" prefix is cut from LocalPath, so ".../product/data/" reads from
  // ".../download/data/". LocalPath must not be empty, since substr(1) would throw. The entry is a
  // local copy, so its address is good only during the call.
  bool Add(int type, unsigned index, const std::string& source = "") {
    UpdateInfo::FileInfo entry = EntryAt(index);
    const std::string target = entry.LocalPath;
    const std::string from = source.empty() ? dir_ / "download/" + target.substr((dir_ / "product/").size()) : source;
    return transaction_.AddOperation(type, entry.Filename, target, from, dir_ / "reserve/" + target.substr(1), &entry,
                                     0);
  }
  int Run() { return transaction_.Run(&cancelled_, &failed_, &changed_, &descriptions_); }
  // Flattens each change to "name:status", for example "engine:1", so that one ElementsAre checks
  // files, statuses and order together.
  std::vector<std::string> Changed() const {
    std::vector<std::string> out;
    for (const ChangedFile& file : changed_)
      out.push_back(file.Entry.Filename + ":" + std::to_string(file.ChangeStatus));
    return out;
  }

  TempDir dir_;
  MapStringStringWrapper folders_;
  RecordingConfiguration configuration_;
  FixedSettings settings_;
  RecordingLog log_;
  RecordingJournal journal_;
  SignatureVerifier verifier_;
  // Declared after the objects it points to, so they are constructed before it and destroyed after
  // it.
  UpdaterTransaction transaction_{&configuration_, &settings_, &log_, &journal_, &verifier_, nullptr};
  bool cancelled_ = false;
  std::vector<AtomicFileOperation> failed_;
  std::vector<ChangedFile> changed_;
  std::vector<UpdateInfo::FileInfo> descriptions_;
};

// Three components run: the engine, one.xml with a.avc, and two.xml with b.avc. Only the last one
// fails, and everything reported must come from the first two.
TEST_F(UpdaterTransactionTest, AFailedComponentIsUndoneAloneAndOnlyAppliedOnesAreReported) {
  EXPECT_TRUE(transaction_.IsEmpty());
  ASSERT_TRUE(Add(kOperationReplace, 0));
  EXPECT_FALSE(transaction_.IsEmpty());
  // An explicit source is given because one.xml lies directly in the download folder.
  ASSERT_TRUE(Add(kOperationAdd, 1, dir_ / "download/"));  // the description joins its own component
  ASSERT_TRUE(Add(kOperationReplace, 3));
  ASSERT_TRUE(Add(kOperationReplace, 4, dir_ / "nowhere/"));  // fails: nothing to install
  // The highest parent among the queued files is entry 2, two.xml, the parent of b.avc.
  EXPECT_EQ(transaction_.maxParentIndex, 2);

  const auto& components = transaction_.Components();
  ASSERT_EQ(components.size(), 3u);
  EXPECT_EQ(components[0].files.size(), 1u);
  EXPECT_EQ(components[1].files.size(), 2u);
  EXPECT_EQ(components[1].parent.Filename, "one.xml");
  EXPECT_EQ(components[2].parent.Filename, "two.xml");
  EXPECT_EQ(components[0].variables.at(0).Name, "primary");
  EXPECT_EQ(components[1].variables.at(0).Name, "one");
  EXPECT_EQ(components[2].variables.at(0).Name, "two");

  // One failed component is enough for the whole run to return rolled back, although the other two
  // stay installed.
  EXPECT_EQ(Run(), kTransactionRolledBack) << log_.All();
  ASSERT_EQ(failed_.size(), 1u);
  EXPECT_EQ(failed_[0].name, "b.avc");
  // Changes come in component order. Status 1 marks the replaced files and 2 the added
  // description; b.avc is absent because its component was undone.
  EXPECT_THAT(Changed(), ElementsAre("engine:1", "one.xml:2", "a.avc:1"));
  ASSERT_EQ(descriptions_.size(), 1u);
  EXPECT_EQ(descriptions_[0].Filename, "one.xml");
  // Only the engine's entry carries application, component and version attributes, so it is the
  // only version expected.
  EXPECT_THAT(configuration_.versions, ElementsAre("app/eng/2.0"));
  EXPECT_THAT(configuration_.applied, ElementsAre("primary=1", "one=1"));
  EXPECT_TRUE(log_.Contains("Updater Transaction component failed with error"));
  EXPECT_EQ(ReadFile(dir_ / "product/bin/engine"), "new bin/engine");
  EXPECT_EQ(ReadFile(dir_ / "product/data/a.avc"), "new data/a.avc");
  EXPECT_EQ(ReadFile(dir_ / "product/data/b.avc"), "old data/b.avc");
}

TEST_F(UpdaterTransactionTest, AMirrorRunSetsNoVersionButAppliesVariables) {
  // Set before Run. The file is still replaced and the variable applied, but SetVersion must not
  // be called, though the entry has a ToAppVersion.
  settings_.data.Retranslation = true;
  ASSERT_TRUE(Add(kOperationReplace, 0));
  EXPECT_EQ(Run(), kTransactionDone);
  EXPECT_TRUE(configuration_.versions.empty());
  EXPECT_THAT(configuration_.applied, ElementsAre("primary=1"));
  EXPECT_THAT(Changed(), ElementsAre("engine:1"));
}

TEST_F(UpdaterTransactionTest, AnEmptyFirstComponentIsSkippedAndACrashStopsTheRun) {
  UpdateInfo::FileInfo stray = EntryAt(3);
  // Only entries 0 to 4 exist, so parent 9 has no component to go to. The operation is refused and
  // logged, and so is one without any entry below; neither may leave anything queued.
  stray.ParentIndex = 9;
  EXPECT_FALSE(transaction_.AddOperation(kOperationReplace, "a.avc", stray.LocalPath, stray.LocalPath,
                                         dir_ / "reserve/", &stray, 0));
  EXPECT_TRUE(log_.Contains("Internal error parent index for atomic file operation exceeds available"));
  EXPECT_FALSE(transaction_.AddOperation(kOperationReplace, "a.avc", stray.LocalPath, stray.LocalPath,
                                         dir_ / "reserve/", nullptr, 0));
  EXPECT_TRUE(transaction_.IsEmpty());

  // Nothing is queued for the primary component, which leaves it empty. Entry 3 goes to the
  // component of one.xml, entry 4 to that of two.xml.
  ASSERT_TRUE(Add(kOperationReplace, 3));
  ASSERT_TRUE(Add(5, 4));  // a type no file transaction knows: the component crashes
  EXPECT_EQ(Run(), kTransactionCrashed);
  EXPECT_TRUE(log_.Contains("Giving up, transaction crashed"));
  ASSERT_EQ(failed_.size(), 1u);
  EXPECT_EQ(failed_[0].type, 0);
  // The component of one.xml was finished before the crash, so its file and variable are still
  // reported.
  EXPECT_THAT(Changed(), ElementsAre("a.avc:1"));
  EXPECT_THAT(configuration_.applied, ElementsAre("one=1"));  // not "primary": that component had nothing

  transaction_.Reset();
  EXPECT_TRUE(transaction_.IsEmpty());
  EXPECT_EQ(transaction_.maxParentIndex, -1);
  // After Reset the primary component is there again with its variables, without another
  // SetUpdateInfo.
  ASSERT_EQ(transaction_.Components().size(), 1u);
  EXPECT_EQ(transaction_.Components()[0].variables.at(0).Name, "primary");
}

// The description file itself has no entry: one is made from the file.
TEST_F(UpdaterTransactionTest, AFileWithoutEntryGetsOneFromTheFile) {
  // Signed first, because the entry made for it is compared with signtool's signature of this file
  // further down.
  WriteSigned(dir_ / "download/master.xml", "description\n");
  const std::string product = dir_ / "product/";
  ASSERT_TRUE(transaction_.AddFileOperation(kOperationAdd, "master.xml", product, dir_ / "download/", dir_ / "reserve/",
                                            kUpdateTypeDesc));
  // A transform of the same file is refused without an entry. The add queued before it is
  // unaffected: the run below succeeds with exactly one change.
  EXPECT_FALSE(transaction_.AddFileOperation(kOperationTransform, "master.xml", product, dir_ / "download/",
                                             dir_ / "reserve/", kUpdateTypeDesc));
  EXPECT_TRUE(log_.Contains("Can't restore UpdateInfo::FileInfo entry"));
  EXPECT_EQ(Run(), kTransactionDone) << log_.All();
  ASSERT_EQ(changed_.size(), 1u);
  const UpdateInfo::FileInfo& entry = changed_[0].Entry;
  EXPECT_EQ(changed_[0].ChangeStatus, kChangeAdded);
  EXPECT_EQ(entry.FileSign, SigntoolSignature(dir_ / "download/master.xml"));
  EXPECT_EQ(entry.FileSize, static_cast<int>(ReadFile(dir_ / "download/master.xml").size()));
  EXPECT_EQ(entry.LocalPath, product);
  // Passing kUpdateTypeDesc is what lists the file among the descriptions, as no parsed entry
  // gives its type.
  ASSERT_EQ(descriptions_.size(), 1u);
  EXPECT_EQ(ReadFile(product + "master.xml"), ReadFile(dir_ / "download/master.xml"));
}

}  // namespace
