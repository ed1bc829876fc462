// Envelope files and envelopes: every field's line, the tolerant reader,
// recipients, and the delivery back-off with its delay notice and expiry.
#include "gateway/queue/envelope.h"

#include <gtest/gtest.h>

#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/queue/tests/queue_test_support.h"

namespace {
using namespace std::string_literals;

// FullEnvelope and kFullText are one envelope in two forms, as an object and as file text, so the
// tests can go from either to the other and compare with ExpectSameEnvelope. FileText writes
// fifteen fixed lines, each a tag letter and a value, then the recipients and owed reports;
// ParseFileText reads them back and decides whether they make a stored envelope. Recipient lines,
// MAIL parameters and copying have tests of their own. The retry tests put a FakeClock in place of
// the current clock, so ScheduleRetry's times can be checked to the second.
CEnvelope FullEnvelope() {
  CEnvelope e;
  e.SetId("ABCDEFGH00042", '5');
  e.SetSender("from@example.org");
  e.SetRet('2');
  e.SetEnvId("env-77");
  e.SetDataFile("ZYXWVUTS12345");
  e.SetClientAddress("192.0.2.7");
  e.SetMessageId("<m1@example.org>");
  e.SetRetryInfo(1000, 2000, 5600, "451 4.3.0 try later");
  e.SetSize(123456);
  e.Set8BitMime(true);
  e.SetDelayNoticeSent(true);
  e.AddRecipient("a@example.net", {}, "");
  e.AddRecipient("b@example.net", {kNotifyDelay}, "rfc822;B@Example.NET");
  e.AddRecipient("c@example.net", {kNotifyNever}, "");
  return e;
}

// The text is compared byte for byte, so the order of the lines counts as well as their content. A
// recipient without notify values or an original address gets no parameters at all, as the first
// one shows.
const char kFullText[] =
    "N5\nIABCDEFGH00042\nA2\nDenv-77\nFZYXWVUTS12345\nZ123456\nB1\nY1\nSfrom@example.org\n"
    "T1000\nL2000\nX5600\nM451 4.3.0 try later\nC<m1@example.org>\nK192.0.2.7\n"
    "R<a@example.net>\n"
    "R<b@example.net> NOTIFY=DELAY ORCPT=rfc822;B@Example.NET\n"
    "R<c@example.net> NOTIFY=NEVER\n";

// Neither the stored mark nor the owed reports are compared here; tests that depend on those check
// them on their own.
void ExpectSameEnvelope(const CEnvelope& a, const CEnvelope& b) {
  EXPECT_EQ(a.GetState(), b.GetState());
  EXPECT_EQ(a.GetId(), b.GetId());
  EXPECT_EQ(a.GetSender(), b.GetSender());
  EXPECT_EQ(a.GetRet(), b.GetRet());
  EXPECT_EQ(a.GetEnvId(), b.GetEnvId());
  EXPECT_EQ(a.GetDataFile(), b.GetDataFile());
  EXPECT_EQ(a.GetClientAddress(), b.GetClientAddress());
  EXPECT_EQ(a.GetMessageId(), b.GetMessageId());
  EXPECT_EQ(a.GetSize(), b.GetSize());
  EXPECT_EQ(a.Is8BitMime(), b.Is8BitMime());
  EXPECT_EQ(a.IsDelayNoticeSent(), b.IsDelayNoticeSent());
  time_t t1, l1, x1, t2, l2, x2;
  std::string m1, m2;
  a.GetRetryInfo(t1, l1, x1, m1);
  b.GetRetryInfo(t2, l2, x2, m2);
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(x1, x2);
  EXPECT_EQ(m1, m2);
  // ASSERT_EQ leaves this function when the counts differ, so the loop cannot index past the end
  // of the shorter list.
  ASSERT_EQ(a.GetRecipients().size(), b.GetRecipients().size());
  for (size_t i = 0; i < a.GetRecipients().size(); ++i) {
    EXPECT_EQ(a.GetRecipients()[i].address, b.GetRecipients()[i].address);
    EXPECT_EQ(a.GetRecipients()[i].notify, b.GetRecipients()[i].notify);
    EXPECT_EQ(a.GetRecipients()[i].orcpt, b.GetRecipients()[i].orcpt);
    EXPECT_EQ(a.GetRecipients()[i].rcpt_argument, b.GetRecipients()[i].rcpt_argument);
  }
}

class EnvelopeFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return scratch_.path() + "/" + name; }
  TempFolder scratch_;
};

TEST_F(EnvelopeFileTest, EveryFieldRoundTripsWithExactLines) {
  CEnvelope written = FullEnvelope();
  // An envelope filled in memory is not stored yet; the mark comes with a successful write or
  // read.
  EXPECT_FALSE(written.IsStored());
  ASSERT_TRUE(written.WriteFile(Path("5ABCDEFGH00042")));
  EXPECT_TRUE(written.IsStored());
  EXPECT_EQ(ReadWhole(Path("5ABCDEFGH00042")), kFullText);

  CEnvelope read;
  ASSERT_TRUE(read.ReadFile(Path("5ABCDEFGH00042")));
  EXPECT_TRUE(read.IsStored());
  ExpectSameEnvelope(written, read);
}

TEST_F(EnvelopeFileTest, FifteenFixedLinesThenRecipients) {
  CEnvelope e;
  e.SetId("ABCDEFGH00001", '1');
  // A field without a value still gets its line, as a bare tag or with 0, so the count stays at
  // fifteen and two recipients make it 17.
  EXPECT_EQ(e.FileText(), "N1\nIABCDEFGH00001\nA0\nD\nF\nZ0\nB0\nY0\nS\nT0\nL0\nX0\nM\nC\nK\n");
  e.AddRecipient("x@y", {}, "");
  e.AddRecipient("z@y", {}, "");
  const std::string text = e.FileText();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
  EXPECT_TRUE(text.ends_with("K\nR<x@y>\nR<z@y>\n"));
}

// Writing does not check the content, so an envelope without id, data file and recipient reaches
// the disk; it is the reader that turns it down.
TEST_F(EnvelopeFileTest, DefaultEnvelopeReadsBackRejected) {
  CEnvelope e;
  ASSERT_TRUE(e.WriteFile(Path("x")));
  CEnvelope read;
  EXPECT_FALSE(read.ReadFile(Path("x")));
  EXPECT_FALSE(read.IsStored());
  EXPECT_FALSE(read.ReadFile(Path("missing")));
}

TEST_F(EnvelopeFileTest, WriteFailureLeavesNoFileAndNotStored) {
  CEnvelope e = FullEnvelope();
  // The parent folder does not exist, so the file cannot be made.
  EXPECT_FALSE(e.WriteFile(Path("missing/folder/5x")));
  EXPECT_FALSE(e.IsStored());
}

// A value from outside (a next hop's multi-line reply, a parameter) must not
// add lines: no extra recipient, no other data file.
TEST_F(EnvelopeFileTest, LineBreaksInValuesAreReplaced) {
  CEnvelope e = FullEnvelope();
  // The s suffix makes this a std::string that runs past the zero byte; as a plain literal it
  // would end before "tail".
  e.SetRetryInfo(1, 2, 3, "451-first\r\nR<evil@x>\nFOTHERFILE\0tail"s);
  e.SetSender("s\r\nR<s2@x>");
  e.AddRecipient("d@x\nFZZZ", {}, "");
  const std::string text = e.FileText();
  // The fifteen fixed lines plus three recipients from FullEnvelope and the one added here: none
  // of the line breaks inside the values produced a line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15 + 4);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\0'), std::string::npos);

  CEnvelope read;
  ASSERT_TRUE(read.ParseFileText(text));
  EXPECT_EQ(read.GetRecipients().size(), 4u);
  EXPECT_EQ(read.GetDataFile(), "ZYXWVUTS12345");
  time_t t, l, x;
  std::string m;
  read.GetRetryInfo(t, l, x, m);
  // Each CR, LF and zero byte becomes one blank, so the CR LF after "first" leaves two and the
  // length of the text is unchanged.
  EXPECT_EQ(m, "451-first  R<evil@x> FOTHERFILE tail");
}

// Unknown letters and odd values are read as they come; a file without an
// id, a data file, a recipient or its last line end is no stored envelope
// (what it lacks was lost after the queue wrote it).
TEST_F(EnvelopeFileTest, TolerantReader) {
  // The data file and recipient lines that a valid text needs; most cases vary what comes before
  // them, so that a rejection has one cause.
  const std::string rest = "FDABCDEFG00001\nR<r@y>\n";
  const std::string base = "N1\nIABCDEFGH00001\n" + rest;
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"plain", base, true},
      {"unknown letters, lower case and blank lines", "\n\nJx\nN1\nq9\n\nGfoo\nIABCDEFGH00001\n9zz\n\n" + rest, true},
      {"no id", "N1\n" + rest, false},
      {"empty id line", "N1\nI\n" + rest, false},
      {"id cut short", "N1\nIABCDEFG\n" + rest, false},
      {"state 0", "N0\nIABCDEFGH00001\n" + rest, false},
      {"state 9", "N9\nIABCDEFGH00001\n" + rest, false},
      {"state -", "N-\nIABCDEFGH00001\n" + rest, false},
      {"tag alone", "N\nIABCDEFGH00001\n" + rest, true},
      {"later line overrides", "N9\nIABCDEFGH00001\nN3\n" + rest, true},
      {"cut after the id line", "N1\nIABCDEFGH00001\n", false},
      {"no data file", "N1\nIABCDEFGH00001\nR<r@y>\n", false},
      {"empty data file line", "N1\nIABCDEFGH00001\nF\nR<r@y>\n", false},
      {"data file outside the queue", "N1\nIABCDEFGH00001\nF../../etc/passwd\nR<r@y>\n", false},
      {"no recipient", "N1\nIABCDEFGH00001\nFDABCDEFG00001\n", false},
      {"recipient line without an address", "N1\nIABCDEFGH00001\nFDABCDEFG00001\nRr@y\n", false},
      {"last line cut", base.substr(0, base.size() - 1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    CEnvelope e;
    EXPECT_EQ(e.ParseFileText(c.text), c.valid) << c.name;
  }

  CEnvelope e;
  // These lines follow a valid text and do not make it invalid. Numbers skip leading blanks and
  // stop at the first character that does not fit, so "  -42xyz" is -42 and "not a number" is 0. A
  // negative size becomes 0, B2 does not set the flag that B1 would, and a bare A clears the
  // value.
  ASSERT_TRUE(e.ParseFileText(base + "Tnot a number\nL  -42xyz\nX+7\nZ-5\nB2\nY1\nA\n"));
  time_t t, l, x;
  std::string m;
  e.GetRetryInfo(t, l, x, m);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(l, -42);
  EXPECT_EQ(x, 7);
  EXPECT_EQ(e.GetSize(), 0u);
  EXPECT_FALSE(e.Is8BitMime());
  EXPECT_TRUE(e.IsDelayNoticeSent());
  EXPECT_EQ(e.GetRet(), '\0');
}

// The reports an envelope owes keep every byte of what they report on one
// line each (a reply's line breaks, blanks, "%", 8-bit bytes); an envelope
// that owes reports is stored without recipients. A damaged report line
// (cut short, a broken escape, an unknown kind) is no report, and the text
// that holds it no stored envelope, recipients or not: the damage says
// what is wrong with which line.
TEST_F(EnvelopeFileTest, OwedReportsKeepWhatTheyReport) {
  CEnvelope e;
  e.SetId("ABCDEFGH00001", '5');
  e.SetDataFile("DABCDEFG00001");
  // The reply carries a line break, a made-up recipient line, a byte above 127 and a literal
  // "%41". The percent sign has to be escaped as well, or "%41" would come back as "A".
  e.OwedReports().push_back(
      {"\"a b\"@y", "rfc822;A@Y", kDsnFailed, "5.1.1", "550 no\r\nR<evil@x>\n%41 caf\xe9", "mx.y"});
  e.OwedReports().push_back({"c@y", "", kDsnRelayed, "2.0.0", "", ""});
  const std::string text = e.FileText();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15 + 2);
  CEnvelope read;
  ASSERT_TRUE(read.ParseFileText(text));
  // The text is valid although it names no recipient, because the reports it owes take their
  // place.
  EXPECT_TRUE(read.GetRecipients().empty());
  EXPECT_EQ(read.OwedReports(), e.OwedReports());

  // This head has a recipient and is valid by itself, as the last check of the test proves, so
  // each rejection in the loop comes from the damaged line.
  const std::string head = "N5\nIABCDEFGH00001\nFDABCDEFG00001\nR<r@y>\n";
  // The kind is judged before the rest of the line: "E7" alone is an unknown kind, while "E0"
  // alone is cut short. The kind must also match exactly, since "E00" is not taken for "E0".
  const struct {
    const char* line;
    const char* why;
  } damaged_lines[] = {
      {"E", "cut short"},
      {"E0", "cut short"},
      {"E0 a@y  ", "cut short"},
      {"E1 a@y    ", "unknown kind"},
      {"E7 a@y    ", "unknown kind"},
      {"E7", "unknown kind"},
      {"E00 a@y    ", "unknown kind"},
      {"E0 a@y %4    ", "broken escape"},
      {"E0 a@y %zz    ", "broken escape"},
      {"E0 a@y x %    ", "broken escape"},
      {"E0     ", "no address"},
  };
  for (const auto& c : damaged_lines) {
    SCOPED_TRACE(c.line);
    CEnvelope damaged;
    // text.find("\nE") + 1 is where the first report line starts, so the two sound reports follow
    // the damaged line and show that reading goes on after it.
    EXPECT_FALSE(damaged.ParseFileText(head + c.line + "\n" + text.substr(text.find("\nE") + 1)));
    // The message quotes the line exactly as it stood, trailing blanks included.
    EXPECT_EQ(damaged.Damage(),
              std::string("an owed-report line that cannot be read (") + c.why + "): \"" + c.line + "\"");
    // The rest is read as it stands, for the report the sender gets.
    EXPECT_EQ(damaged.GetRecipients().size(), 1u);
    EXPECT_EQ(damaged.OwedReports(), e.OwedReports());
  }
  // The same text without a damaged line is accepted and leaves the damage text empty.
  CEnvelope sound;
  EXPECT_TRUE(sound.ParseFileText(head + text.substr(text.find("\nE") + 1)));
  EXPECT_EQ(sound.Damage(), "");
}

// 4102444800 is above 2147483647, the largest signed 32-bit value, and 9999999999 does not fit in
// 32 bits at all, so a narrower type on the way out or in would change them.
TEST_F(EnvelopeFileTest, TimesAreSixtyFourBitDecimals) {
  CEnvelope e;
  e.SetId("ABCDEFGH00001", '5');
  e.SetDataFile("DABCDEFG00001");
  e.AddRecipient("r@y", {}, "");
  e.SetRetryInfo(4102444800, 4102444801, 9999999999, "");
  CEnvelope read;
  ASSERT_TRUE(read.ParseFileText(e.FileText()));
  time_t t, l, x;
  std::string m;
  read.GetRetryInfo(t, l, x, m);
  EXPECT_EQ(t, 4102444800);
  EXPECT_EQ(l, 4102444801);
  EXPECT_EQ(x, 9999999999);
}

// Parameter names and notify values are matched without regard to case, while the ORCPT value
// keeps its own. A ">" inside the address does not end it, so "<a>b@c>" gives "a>b@c", but text
// stuck to the closing one, as in "<a@b>x", rejects the line. "notify=never" within an ORCPT value
// is part of that value, and an unknown notify word leaves the set empty without losing the
// recipient.
TEST(RecipientLine, Cases) {
  struct Case {
    const char* line;
    bool added;
    const char* address;
    NotifySet notify;
    const char* orcpt;
  } cases[] = {
      {"<a@b>", true, "a@b", {}, ""},
      {"<>", true, "", {}, ""},
      {"a@b", false, "", {}, ""},
      {"<a@b", false, "", {}, ""},
      {">a@b<", false, "", {}, ""},
      {"<a@b> NOTIFY=SUCCESS,FAILURE", true, "a@b", {kNotifySuccess, kNotifyFailure}, ""},
      {"<a@b> NOTIFY=FAILURE,DELAY", true, "a@b", {kNotifyFailure, kNotifyDelay}, ""},
      {"<a@b> notify=Delay", true, "a@b", {kNotifyDelay}, ""},
      {"<a@b> NOTIFY=NeVeR", true, "a@b", {kNotifyNever}, ""},
      {"<a@b> NOTIFY=bogus", true, "a@b", {}, ""},
      {"<a@b> ORCPT=rfc822;Mixed@Case.Org NOTIFY=FAILURE", true, "a@b", {kNotifyFailure}, "rfc822;Mixed@Case.Org"},
      {"<a@b> NOTIFY=DELAY ORCPT=rfc822;X@Y", true, "a@b", {kNotifyDelay}, "rfc822;X@Y"},
      {"<a@b>  ", true, "a@b", {}, ""},
      {"<a@b> ORCPT=rfc822;notify=never@x NOTIFY=FAILURE", true, "a@b", {kNotifyFailure}, "rfc822;notify=never@x"},
      {"<a@b> ORCPT=rfc822;notify=never", true, "a@b", {}, "rfc822;notify=never"},
      {"<a@b> XNOTIFY=NEVER", true, "a@b", {}, ""},
      {"<\"a\\\\\"@t.example>\"@a.example> NOTIFY=NEVER", true, "\"a\\\\\"@t.example>\"@a.example", {kNotifyNever}, ""},
      {"<a>b@c>", true, "a>b@c", {}, ""},
      {"<a@b>x", false, "", {}, ""},
  };
  for (const auto& c : cases) {
    CEnvelope e;
    e.ParseRecipientLine(c.line);
    // The count tells a rejected line from "<>", which does add a recipient, one with an empty
    // address. As an ASSERT it also guards the [0] below.
    ASSERT_EQ(e.GetRecipients().size(), c.added ? 1u : 0u) << c.line;
    if (!c.added) continue;
    const CRecipient& r = e.GetRecipients()[0];
    EXPECT_EQ(r.address, c.address) << c.line;
    EXPECT_EQ(r.notify, c.notify) << c.line;
    EXPECT_EQ(r.orcpt, c.orcpt) << c.line;
  }
}

TEST(Recipient, RcptArgumentAndNotifyText) {
  EXPECT_EQ(CRecipient("a@b", {}, "").rcpt_argument, "<a@b>");
  // The words come out in a fixed order, SUCCESS, FAILURE, DELAY, whatever order they were given
  // in.
  EXPECT_EQ(CRecipient("a@b", {kNotifyDelay, kNotifySuccess, kNotifyFailure}, "rfc822;a@b").rcpt_argument,
            "<a@b> NOTIFY=SUCCESS,FAILURE,DELAY ORCPT=rfc822;a@b");
  // NEVER excludes the other values, so SUCCESS is dropped when both are set.
  EXPECT_EQ(CRecipient("", {kNotifyNever, kNotifySuccess}, "").rcpt_argument, "<> NOTIFY=NEVER");
  // rcpt_argument is built once, by the constructor; changing address afterwards does not update
  // it.
  CRecipient r("a@b", {}, "");
  r.address = "changed";
  EXPECT_EQ(r.rcpt_argument, "<a@b>");
}

TEST(Envelope, RecipientListOperations) {
  CEnvelope e;
  for (const char* a : {"a@x", "b@x", "A@x", "c@x", "b@x"}) e.AddRecipient(a, {}, "");
  e.RemoveRecipients({});
  EXPECT_EQ(e.GetRecipientAddresses().size(), 5u);
  // Addresses are compared with their case, so "A@x" stays when "a@x" goes, and both copies of
  // "b@x" are removed: five recipients become two.
  e.RemoveRecipients({"b@x", "a@x"});
  EXPECT_EQ(e.GetRecipientAddresses(), (std::vector<std::string>{"A@x", "c@x"}));
  e.AppendRecipient(CRecipient("d@x", {}, ""));
  EXPECT_EQ(e.GetRecipientAddresses().back(), "d@x");
}

TEST(Envelope, BuildMailFromParams) {
  CEnvelope e;
  // Without a sender the result is the null reverse-path, and the defaults add no parameters even
  // with all three flags on.
  EXPECT_EQ(e.BuildMailFromParams(true, true, true), "<>");
  e.SetSender("s@x");
  e.SetSize(0);
  e.SetRet('0');
  // A size of 0 and a RET of '0' count as not given and add nothing.
  EXPECT_EQ(e.BuildMailFromParams(true, true, true), "<s@x>");
  e.SetSize(1234);
  e.Set8BitMime(true);
  e.SetEnvId("E1");
  e.SetRet('1');
  EXPECT_EQ(e.BuildMailFromParams(true, true, true), "<s@x> SIZE=1234 BODY=8BITMIME ENVID=E1 RET=HDRS");
  EXPECT_EQ(e.BuildMailFromParams(false, false, false), "<s@x>");
  e.SetRet('2');
  e.SetEnvId("");
  // The size is still 1234, so the first flag alone takes SIZE away; ENVID is missing because its
  // value is empty now. RET '2' is written as FULL, where '1' gave HDRS.
  EXPECT_EQ(e.BuildMailFromParams(false, true, true), "<s@x> BODY=8BITMIME RET=FULL");
}

TEST(Envelope, CopyKeepsEverythingCopyAttributesNot) {
  CEnvelope source;
  ASSERT_TRUE(source.ParseFileText(kFullText));
  CEnvelope copy(source);
  ExpectSameEnvelope(source, copy);
  EXPECT_TRUE(copy.IsStored());

  CEnvelope attrs;
  attrs.SetId("OWNIDOWNID001", '0');
  // The attributes describe the message: sender, data file, size and flags come over. The target
  // keeps its own id, and the recipients, client address, message id and stored mark of the source
  // stay behind.
  attrs.CopyAttributes(source);
  EXPECT_EQ(attrs.GetId(), "OWNIDOWNID001");
  EXPECT_EQ(attrs.GetState(), esToSend);
  EXPECT_EQ(attrs.GetDataFile(), "ZYXWVUTS12345");
  EXPECT_EQ(attrs.GetSender(), "from@example.org");
  EXPECT_TRUE(attrs.IsDelayNoticeSent());
  EXPECT_TRUE(attrs.Is8BitMime());
  EXPECT_EQ(attrs.GetSize(), 123456u);
  EXPECT_TRUE(attrs.GetRecipients().empty());
  EXPECT_TRUE(attrs.GetClientAddress().empty());
  EXPECT_TRUE(attrs.GetMessageId().empty());
  EXPECT_FALSE(attrs.IsStored());
}

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCurrentClock(&clock_); }
  // The clock is a member of the fixture, so the global pointer to it is withdrawn before the
  // fixture is destroyed.
  void TearDown() override { SetCurrentClock(nullptr); }
  void Times(const CEnvelope& e, time_t& t, time_t& l, time_t& x) {
    std::string m;
    e.GetRetryInfo(t, l, x, m);
  }
  // A delivery's wait on the given back-off.
  static RetryVerdict Retry(CEnvelope& e, uint16_t min_backoff, uint16_t max_backoff, uint8_t lifetime_days) {
    return e.ScheduleRetry(RetrySchedule(min_backoff, max_backoff, lifetime_days), RetryKind::kDelivery);
  }
  // Declared before clock_, which is initialised from it; members are built in the order of their
  // declaration.
  const time_t start_ = 1'700'000'000;
  FakeClock clock_{start_};
};

TEST_F(RetryTest, BackOffDoublesUpToMaximumThenDelayNoticeThenExpiry) {
  CEnvelope e;
  time_t t, l, x;
  // A first time of 0 means that no failure has been recorded, so the first Retry takes the
  // clock's time as the start. Later calls leave that start alone, and lifetime and delay are
  // measured from it.
  e.SetRetryInfo(0, 0, 0, "451 first");
  EXPECT_EQ(Retry(e, 1800, 21600, 5), RetryVerdict::kLater);
  Times(e, t, l, x);
  EXPECT_EQ(t, start_);
  EXPECT_EQ(l, start_);
  EXPECT_EQ(x, start_ + 1800);

  clock_.Set(start_ + 1800);
  EXPECT_EQ(Retry(e, 1800, 21600, 5), RetryVerdict::kLater);
  Times(e, t, l, x);
  // The second wait is twice the first, 3600 seconds, counted from the new attempt and not from
  // the start.
  EXPECT_EQ(x, start_ + 1800 + 3600);
  EXPECT_EQ(l, start_ + 1800);
  EXPECT_EQ(t, start_);

  // Keep failing exactly when due: intervals 7200, 14400, then capped at 21600.
  std::vector<time_t> expected_gaps = {7200, 14400, 21600, 21600};
  std::vector<RetryVerdict> results;
  for (time_t gap : expected_gaps) {
    clock_.Set(x);
    // Saved because Times overwrites x with the next due time.
    const time_t due = x;
    results.push_back(Retry(e, 1800, 21600, 5));
    Times(e, t, l, x);
    EXPECT_EQ(x - due, gap);
  }
  // x - t: 12600, 27000 (> 14400: notice due) ...
  EXPECT_EQ(results, (std::vector<RetryVerdict>{RetryVerdict::kLater, RetryVerdict::kDelayNotice,
                                                RetryVerdict::kDelayNotice, RetryVerdict::kDelayNotice}));
  // With the notice marked as sent the verdict goes back to kLater; otherwise the loop below would
  // end in its first round on another kDelayNotice.
  e.SetDelayNoticeSent(true);
  RetryVerdict result = RetryVerdict::kLater;
  int rounds = 0;
  // The six waits so far put x 70200 seconds after t. Each round adds 21600, so the 16th reaches
  // 415800, still within the five days of 432000, and the 17th reaches 437400 and expires. The
  // limit of 100 rounds only keeps a wrong verdict from looping forever.
  while (result == RetryVerdict::kLater && rounds++ < 100) {
    clock_.Set(x);
    result = Retry(e, 1800, 21600, 5);
    Times(e, t, l, x);
    EXPECT_EQ(result, x - t > 5 * 86400 ? RetryVerdict::kExpired : RetryVerdict::kLater);
  }
  EXPECT_EQ(result, RetryVerdict::kExpired);
  EXPECT_GT(x - t, 432000);
  // One wait earlier the lifetime was not yet exceeded, so expiry came at the first chance.
  EXPECT_LE(x - t - 21600, 432000);
  std::string m;
  e.GetRetryInfo(t, l, x, m);
  // Scheduling changes the times but keeps the text of the last failure.
  EXPECT_EQ(m, "451 first");
}

// When the two limits contradict each other the maximum wins, even for the first wait: 600
// seconds, not 5000.
TEST_F(RetryTest, MinimalLargerThanMaximalUsesMaximal) {
  CEnvelope e;
  Retry(e, 5000, 600, 1);
  time_t t, l, x;
  Times(e, t, l, x);
  EXPECT_EQ(x, start_ + 600);
}

// L and X are the smallest and largest 64-bit values, so a plain X - L would overflow, and so
// would doubling that gap. T1 lies about 1.7 billion seconds before the clock, far beyond five
// days, so the verdict must be expiry.
TEST_F(RetryTest, ExtremeStoredTimesDoNotOverflow) {
  CEnvelope e;
  ASSERT_TRUE(
      e.ParseFileText("N6\nIABCDEFGH00001\nFDABCDEFG00001\nR<r@y>\nT1\nL-9223372036854775808\nX9223372036854775807\n"));
  EXPECT_EQ(Retry(e, 1800, 21600, 5), RetryVerdict::kExpired);
}
}  // namespace
