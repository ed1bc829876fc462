// The sites list: signed files, weights, the built-in sites, faults, and
// the order of the sites chosen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "updater/model/site_info.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/model/tests/recording_log.h"

namespace {

using testing::HasSubstr;

// Puts extra between the file description and the list, inside the root but outside sites_list. A
// site passed there shows whether the reader minds where an element stands.
std::string SitesDoc(const std::string& sites, const std::string& extra = "") {
  return "<?xml version=\"1.0\"?>\n<UpdaterSettingsSection>\n<UpdateFileDescription Filename=\"m.xml\"/>\n" + extra +
         "<sites_list>\n" + sites + "\n</sites_list>\n</UpdaterSettingsSection>\n";
}

// sites_ lives through a whole test and is not cleared between reads. The tests therefore also
// check that a read replaces what the previous one left.
class SitesTest : public testing::Test {
 protected:
  // Overwrites the same file on every call. With useDefaults a faulty document still returns true,
  // so tests that want to see the failure itself pass false.
  bool Read(const std::string& text, bool useDefaults, bool sign = true) {
    WriteFile(path_, text);
    if (sign) SignFile(path_);
    return ReadSitesFile(sites_, path_, &log_, &verifier_, useDefaults);
  }
  // True when the list is from entries followed by exactly the built-in ones, in their order. With
  // 20 built-in sites and from 1, the list must have 21 entries, and entries 1 to 20 are compared.
  // URLs alone are compared, not regions or weights.
  bool IsDefaultTail(size_t from) const {
    const std::vector<SiteInfo> defaults = DefaultSiteList();
    if (sites_.size() != from + defaults.size()) return false;
    for (size_t i = 0; i < defaults.size(); ++i) {
      if (sites_[from + i].url != defaults[i].url) return false;
    }
    return true;
  }
  // Contains compares whole lines, so the closing newline has to be part of the expected text.
  std::string ErrorLine(const std::string& message) const {
    return "Error parsing update description file: " + message + "\n";
  }

  TempDir dir_;
  std::string path_ = dir_ / "updcfg.xml";
  std::vector<SiteInfo> sites_;
  RecordingLog log_;
  SignatureVerifier verifier_;
};

TEST_F(SitesTest, ReadsTheSitesOfASignedFileInDocumentOrder) {
  ASSERT_TRUE(Read(SitesDoc("<site url=\"http://a.example/\" region=\"Europe\" weight=\"12abc\"/>\n"
                            "<site url=\"ftp://b.example/\" odd=\"1\"/>\n"
                            "<site url=\"/mnt/share\" weight=\"-1\"><ignored/></site>",
                            "<site url=\"http://ignored.example/\"/>"),
                   true))
      << log_.All();
  // Three, not four: the site placed in front of sites_list is not taken. The unknown attribute
  // and the child element of the other sites do no harm.
  ASSERT_EQ(sites_.size(), 3u);
  EXPECT_EQ(sites_[0].url, "http://a.example/");
  EXPECT_EQ(sites_[0].region, "Europe");
  // "12abc" gives its leading number; the letters behind it are ignored.
  EXPECT_EQ(sites_[0].weight, 12u);
  EXPECT_EQ(sites_[1].region, "");
  // The second site has no weight attribute and gets 1.
  EXPECT_EQ(sites_[1].weight, 1u);
  // "-1" is accepted and wraps in the unsigned field: 2^32 - 1 = 4294967295. Such a site outweighs
  // ordinary ones by far.
  EXPECT_EQ(sites_[2].weight, 4294967295u);
  EXPECT_TRUE(log_.Contains("Start parsing config file for sites information (" + path_ + ")"));
  EXPECT_TRUE(log_.Contains("Unexpected tag (odd)"));
  for (const auto& line : log_.lines) EXPECT_EQ(line.unit, "sites_info");
}

// Pins how a weight is read. Text without a leading number and a plain zero both become 1, an
// empty value is an error, and 2147483647 (2^31 - 1) is the largest number taken.
TEST_F(SitesTest, WeightRules) {
  struct Case {
    const char* weight;  // null: no attribute
    uint32_t expected;   // 0: the read fails
    const char* error;
  } cases[] = {
      {nullptr, 1, nullptr},
      {"0", 1, nullptr},
      {" +7", 7, nullptr},
      {"abc", 1, nullptr},
      {"2147483647", 2147483647u, nullptr},
      {"", 0, "No obligatory integer value specified"},
      {"2147483648", 0, "Invalid integer value specified"},
      {"99999999999999999999", 0, "Invalid integer value specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weight != nullptr ? c.weight : "(absent)");
    log_.lines.clear();
    std::string site = "<site url=\"http://a.example/\"";
    if (c.weight != nullptr) site += std::string(" weight=\"") + c.weight + "\"";
    // Defaults are off, so that a refused weight shows as false and a good read leaves exactly one
    // site.
    bool ok = Read(SitesDoc(site + "/>"), false);
    // Zero can mark the failing cases because a successful read does not produce it: even the text
    // "0" yields 1.
    if (c.expected == 0) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(log_.Contains(ErrorLine(c.error))) << log_.All();
    } else {
      ASSERT_TRUE(ok) << log_.All();
      ASSERT_EQ(sites_.size(), 1u);
      EXPECT_EQ(sites_[0].weight, c.expected);
    }
  }
}

TEST_F(SitesTest, UnusableFilesFallBackToTheBuiltInSitesOnlyWhenAsked) {
  // Missing: an ordinary case, no error.
  EXPECT_TRUE(ReadSitesFile(sites_, path_, &log_, &verifier_, true));
  EXPECT_TRUE(IsDefaultTail(0));
  EXPECT_TRUE(log_.Contains("Failed to find specified file (" + path_ + ")"));
  for (const auto& line : log_.lines) EXPECT_NE(line.level, kLogError) << line.text;
  // The list still holds the built-in sites of the call above. A failing read has to empty it
  // rather than leave them for the caller.
  EXPECT_FALSE(ReadSitesFile(sites_, path_, &log_, &verifier_, false));
  EXPECT_TRUE(sites_.empty());

  // One flipped byte.
  const std::string good = SitesDoc("<site url=\"http://a.example/\"/>");
  WriteSigned(path_, good);
  // The changed byte lies in the host name, within the signed text.
  FlipByte(path_, good.find("a.example"));
  log_.lines.clear();
  EXPECT_TRUE(ReadSitesFile(sites_, path_, &log_, &verifier_, true));
  EXPECT_TRUE(IsDefaultTail(0));
  EXPECT_TRUE(log_.Contains("Wrong signature of config file, won't use it"));
  // A file that is there but cannot be trusted is the operator's concern: it
  // is reported as an error, unlike a missing one.
  auto errors = [&] {
    size_t n = 0;
    // Adds 1 for a line that is both at error level and names the path, 0 for others.
    for (const auto& line : log_.lines) n += line.level == kLogError && line.text.find(path_) != std::string::npos;
    return n;
  };
  // One error for the operator, not one for each stage that noticed the fault.
  EXPECT_EQ(errors(), 1u);
  EXPECT_TRUE(log_.Contains("The sites file " + path_ + " is damaged or wrongly signed; the built-in sites are used"));
  // The log is not cleared before this call. That is fine, as the messages expected next differ in
  // wording from those of the call with defaults.
  EXPECT_FALSE(ReadSitesFile(sites_, path_, &log_, &verifier_, false));
  EXPECT_TRUE(log_.Contains("Wrong signature of user defined sites file, won't use it"));
  EXPECT_TRUE(log_.Contains("The sites file " + path_ + " is damaged or wrongly signed; it is not used"));
  // Unsigned, and no verifier at all.
  EXPECT_FALSE(Read(good, false, false));
  WriteSigned(path_, good);
  // The file is correctly signed this time. Without a verifier it cannot be checked, and that
  // counts as a refusal.
  EXPECT_FALSE(ReadSitesFile(sites_, path_, &log_, nullptr, false));

  // A site without url: the sites before it stay in front of the defaults.
  log_.lines.clear();
  // Reading stops at the second site. The first is kept, the third is never reached, and the 20
  // built-in ones follow, which makes 21.
  EXPECT_TRUE(
      Read(SitesDoc("<site url=\"http://first.example/\"/><site region=\"X\"/><site url=\"http://late/\"/>"), true));
  EXPECT_EQ(sites_[0].url, "http://first.example/");
  EXPECT_TRUE(IsDefaultTail(1));
  EXPECT_TRUE(log_.Contains(ErrorLine("No site URL specified")));
}

TEST_F(SitesTest, DocumentFaults) {
  const std::string whole = SitesDoc("<site url=\"http://a/\"/>");
  struct Case {
    const char* what;
    std::string text;
    // The count shows how far reading got. The cut-off text had finished its one site, so 1. The
    // marker inside the attribute ends the text before the site tag closes, so 0. In the nested
    // case both sites were stored before the closing tags ran the stack short, so 2.
    size_t kept;  // sites in front of the defaults
    std::string message;
  } cases[] = {
      {"cut off", whole.substr(0, whole.find("</sites_list>")), 1, "near "},
      {"marker inside an attribute", SitesDoc("<site url=\"http://a/\" region=\"/UpdaterSettingsSection>\"/>"), 0,
       "Error near "},
      {"same-name nesting", SitesDoc("<site url=\"http://a/\"><site url=\"http://b/\"/></site>"), 2,
       "Damaged xml file, tags stack empty"},
      {"line feed in a url", SitesDoc("<site url=\"http://a/&#10;Host: x\"/>"), 0, "Invalid site URL specified"},
      {"control character in a url", SitesDoc("<site url=\"http://a/&#9;\"/>"), 0, "Invalid site URL specified"},
      {"carriage return in a region", SitesDoc("<site url=\"http://a/\" region=\"&#13;\"/>"), 0,
       "Invalid site region specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.lines.clear();
    // True in spite of the fault, since the defaults are asked for; the fault is visible in the
    // log and in the kept count.
    EXPECT_TRUE(Read(c.text, true));
    EXPECT_TRUE(IsDefaultTail(c.kept)) << sites_.size();
    EXPECT_THAT(log_.All(), HasSubstr("Error parsing update description file: " + c.message));
  }
  // Well formed but without sites: read, and nothing to select.
  log_.lines.clear();
  ASSERT_TRUE(Read(SitesDoc(""), false));
  EXPECT_TRUE(sites_.empty());
  // Starts with an entry so that the check below proves the list is emptied even when nothing can
  // be selected.
  std::vector<STRING> urls{"stale"};
  EXPECT_FALSE(SelectSites(sites_, "Europe", urls, &log_));
  EXPECT_TRUE(urls.empty());
  EXPECT_TRUE(log_.Contains("No site URL's found"));
}

TEST_F(SitesTest, SelectionPutsTheWantedRegionFirst) {
  const std::vector<SiteInfo> defaults = DefaultSiteList();
  ASSERT_EQ(defaults.size(), 20u);
  std::vector<STRING> urls;
  ASSERT_TRUE(SelectSites(defaults, "Europe", urls, &log_));
  ASSERT_EQ(urls.size(), 20u);
  // Looks each chosen URL up among the defaults, because the result carries no regions. Four
  // defaults are European, and they must fill positions 0 to 3, in whatever order the weights gave
  // them.
  for (size_t i = 0; i < urls.size(); ++i) {
    bool europe = false;
    for (const SiteInfo& site : defaults) europe |= site.url == urls[i] && site.region == "Europe";
    EXPECT_EQ(europe, i < 4) << urls[i];
  }
  // The message carries its own newline, and Contains needs it to match. Leaving the newline out
  // would make this check pass without testing anything.
  EXPECT_FALSE(log_.Contains("No region specified, going default\n"));
  // An empty region picks the sites without one first.
  std::vector<SiteInfo> mixed{{"", "http://plain/", 1}, {"Europe", "http://eu/", 1}};
  ASSERT_TRUE(SelectSites(mixed, "", urls, &log_));
  EXPECT_EQ(urls[0], "http://plain/");
  EXPECT_TRUE(log_.Contains("No region specified, going default\n"));
}

TEST_F(SitesTest, ShuffleFollowsTheWeights) {
  // A heavy site leads in nearly every call, light ones keep their share.
  std::map<std::string, int> first;
  // If the chance to lead follows the weight, "heavy" leads with 1000/1002, about 199.6 times in
  // 200. The bound of 190 leaves ample room for chance.
  for (int i = 0; i < 200; ++i) {
    std::vector<SiteInfo> sites{{"", "light1", 1}, {"", "heavy", 1000}, {"", "light2", 1}};
    ShuffleByWeight(sites);
    ASSERT_EQ(sites.size(), 3u);
    std::map<std::string, int> seen;
    for (const SiteInfo& s : sites) ++seen[s.url];
    // The shuffle has to be a reordering: no site lost, none doubled.
    EXPECT_EQ(seen.size(), 3u);
    ++first[sites[0].url];
  }
  EXPECT_GE(first["heavy"], 190);
  // Zero weights cannot occur after reading, but the order stays complete.
  std::vector<SiteInfo> none{{"", "a", 0}, {"", "b", 0}};
  ShuffleByWeight(none);
  EXPECT_EQ(none.size(), 2u);
}

TEST_F(SitesTest, RunsStartedInOneSecondSpreadOverTheSites) {
  // A fleet started by cron: processes that begin within the same second
  // (forked before any of them drew) must not all take the same site first.
  const std::vector<SiteInfo> sites{{"", "a", 1}, {"", "b", 1}, {"", "c", 1}, {"", "d", 1}};
  std::vector<STRING> urls;
  // Drawing before the forks matters: the children inherit the state of any generator already
  // seeded here. If they went on from that copy, they would all choose the same order.
  ASSERT_TRUE(SelectSites(sites, "", urls, &log_));  // the test process has drawn already
  std::set<std::string> firsts;
  // With four equal sites, the chance that all sixteen runs agree is 4 * (1/4)^16 = 1/2^30.
  for (int run = 0; run < 16; ++run) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through the pipe and leaves by _exit, so the copied test process runs no
    // destructors or exit handlers.
    if (pid == 0) {
      std::vector<STRING> mine;
      // The URLs are single letters, so the first character identifies the site.
      const char pick = SelectSites(sites, "", mine, nullptr) ? mine[0][0] : '?';
      ::_exit(::write(ends[1], &pick, 1) == 1 ? 0 : 1);
    }
    ::close(ends[1]);
    char pick = 0;
    // Blocks until the child has written. The parent's own write end is closed first; otherwise a
    // child that died silently would leave this read waiting forever.
    EXPECT_EQ(::read(ends[0], &pick, 1), 1);
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    firsts.insert(std::string(1, pick));
  }
  // Sixteen runs over four equal sites all on one site: once in 10^9.
  EXPECT_GT(firsts.size(), 1u);
}

}  // namespace
