// The SMTP client against a scripted peer: extensions, recipients and
// refusals, dot-stuffed data, damaged data files and overlong replies.
#include "gateway/smtp/smtp_protocol.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <future>

#include "common/unique_fd.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"
#include "gateway/smtp/smtp_exceptions.h"
#include "gateway/smtp/tests/scripted_peer.h"

namespace {
using namespace std::string_literals;

// Runs the SMTP client over a socket against a ScriptedPeer, whose callback gives the reply to a
// command and which records the commands and data it receives. The fixture opens a queue in a
// temporary folder; MakeEnvelope stores a body there, Login performs the greeting and EHLO, and
// SendEnvelope then reads the stored file and carries out the transaction. Outcomes show in the
// exception type, in the result and reply of the envelope's recipients, and in PeerReply, which
// tells a failure answered by the peer from one found on this side. One client often serves
// several sessions in a test, so state left by an earlier session would show up as a failure.
// DotStuff is also tested by itself, without a peer.
class SMTPProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(queue_.Open(scratch_.path()));
    client_.SetQueue(&queue_);
    client_.SetHostName("gw.test");
    client_.Init(5, 5, 5, 5, 5, 5, 5, 5, 5);
  }

  // An envelope whose data file holds body.
  CEnvelope MakeEnvelope(const std::string& body, const std::vector<std::string>& recipients = {"a@y.test"}) {
    CEnvelope envelope;
    std::string path, name;
    const int fd = queue_.CreateDataFile(path, name);
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    envelope.SetId("AAAAAAAA00001", esSending);
    envelope.SetDataFile(name);
    envelope.SetSender("s@x.test");
    // The recorded size equals the file's size. Tests that need the two to differ change the file
    // or the record afterwards.
    envelope.SetSize(static_cast<uint32_t>(body.size()));
    for (const auto& r : recipients) envelope.AddRecipient(r, {}, "");
    return envelope;
  }

  void Login(ScriptedPeer& peer) {
    // The remote lives only as long as this call, while the session opened through it goes on
    // being used by the caller.
    SocketRemote remote(peer.client_fd());
    client_.Open(&remote);
  }

  TempFolder scratch_;
  CQueue queue_;
  CSMTPProtocol client_;
};

TEST_F(SMTPProtocolTest, ExtensionsAreKeywordsThatStartALine) {
  struct Case {
    const char* what;
    std::string ehlo;
    bool pipelining, eight_bit, size, dsn;
    unsigned limit;
  };
  // The first line of the reply is the peer's greeting and offers nothing, whatever words it
  // holds. On later lines just the first word counts, in any case, so "HELP 8BITMIME" does not
  // offer 8BITMIME. SIZE without a number is an offer with limit 0, and a bare "250" ends the
  // reply.
  const Case cases[] = {
      {"four lines", "250-peer.test hello\r\n250-PIPELINING\r\n250-SIZE 1024\r\n250 DSN\r\n", true, false, true, true,
       1024},
      {"size without number", "250-peer.test\r\n250-size\r\n250 8bitmime\r\n", false, true, true, false, 0},
      {"words inside lines", "250-peer.test PIPELINING DSN SIZE 5\r\n250-X-NOT-PIPELINING\r\n250 HELP 8BITMIME\r\n",
       false, false, false, false, 0},
      {"bare code line", "250-peer.test\r\n250-PIPELINING\r\n250\r\n", true, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer("220 peer.test ESMTP\r\n",
                      [&](const std::string& command) { return command == "EHLO gw.test" ? c.ehlo : ""; });
    // The same client logs in again for each case, so a login must forget the extensions of the
    // one before: PIPELINING and DSN from the first case may not show in the second.
    Login(peer);
    EXPECT_EQ(client_.OffersPipelining(), c.pipelining);
    EXPECT_EQ(client_.Offers8BitMime(), c.eight_bit);
    EXPECT_EQ(client_.OffersSize(), c.size);
    EXPECT_EQ(client_.OffersDSN(), c.dsn);
    EXPECT_EQ(client_.SizeLimit(), c.limit);
    EXPECT_EQ(client_.LastReply(), c.ehlo);
  }
}

TEST_F(SMTPProtocolTest, LoginFailures) {
  {
    SCOPED_TRACE("EHLO 500 falls back to HELO");
    ScriptedPeer peer("220 peer\r\n", [](const std::string& command) {
      // The fallback depends on the code: 500 leads to HELO, while the 502 in the next block ends
      // the login.
      return command.rfind("EHLO", 0) == 0 ? "500 unknown\r\n" : StandardReply(command);
    });
    Login(peer);
    EXPECT_FALSE(client_.OffersPipelining());
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{"EHLO gw.test", "HELO gw.test"}));
  }
  {
    SCOPED_TRACE("EHLO 502 fails the login");
    ScriptedPeer peer("220 peer\r\n", [](const std::string&) { return "502 5.5.1 no\r\n"; });
    EXPECT_THROW(Login(peer), ESMTPFatal);
    EXPECT_TRUE(client_.PeerReply());
  }
  {
    SCOPED_TRACE("421 greeting");
    ScriptedPeer peer("421-busy\r\n421 try later\r\n", StandardReply);
    try {
      Login(peer);
      FAIL() << "no exception";
    } catch (const ESMTPTemp& e) {
      // The text keeps the line ends between the lines of the reply but drops the last one.
      EXPECT_EQ(e.Text(), "421-busy\r\n421 try later");
    }
  }
  // A reply code is exactly three digits: two digits, four digits and letters are each a protocol
  // error, not a temporary or permanent refusal.
  for (const char* bad : {"25\r\n", "2500 x\r\n", "abc hello\r\n"}) {
    SCOPED_TRACE(bad);
    ScriptedPeer peer(bad, StandardReply);
    EXPECT_THROW(Login(peer), ESMTP500_3);
  }
  {
    SCOPED_TRACE("no remote");
    EXPECT_THROW(client_.Open(nullptr), ESMTPFatal);
    // Nothing was received here, so the failure must not be put down to the peer, though earlier
    // blocks used the same client.
    EXPECT_FALSE(client_.PeerReply());
  }
}

TEST_F(SMTPProtocolTest, SendsDotStuffedTextAndEndsTheLastLine) {
  ScriptedPeer peer("220 peer\r\n", StandardReply);
  Login(peer);
  // A dot at the start of the message, at the start of the second 4096-byte
  // block, a NUL byte, and no line end at the end.
  std::string body = ".first\r\n";
  // ".first" and its line end take 8 bytes, so 4086 x and a CR LF fill the block to exactly 4096
  // and ".second" begins the next one. The knowledge of being at a line start has to survive from
  // block to block.
  body += std::string(4096 - body.size() - 2, 'x') + "\r\n";
  // The s suffix keeps the text behind the NUL; a plain literal would end there.
  body += ".second\r\nnul\0byte\r\n..two\r\nend"s;
  CEnvelope envelope = MakeEnvelope(body);
  client_.SendEnvelope(&envelope);

  // The expected data is the body with the client's changes made by hand: one more dot on each
  // line that starts with a dot, "#" for the NUL, and a CR LF behind the unfinished last line.
  std::string expected = "." + body;
  expected.replace(expected.find(".second"), 1, "..");
  expected.replace(expected.find('\0'), 1, "#");
  expected.replace(expected.find("..two"), 2, "...");
  expected += "\r\n";
  EXPECT_EQ(peer.data(), expected);
  EXPECT_EQ(peer.commands(),
            (std::vector<std::string>{"EHLO gw.test", "MAIL FROM:<s@x.test>", "RCPT TO:<a@y.test>", "DATA"}));
}

TEST_F(SMTPProtocolTest, RecipientResultsAndRefusals) {
  // Pipelined: 250, 550 and 452 send the message and end with ESMTPMixed.
  // A reply of no meaning to RCPT (354, 199, 700) does not take the
  // recipient: it stays to be tried again, never counted as delivered.
  ScriptedPeer peer("220 peer\r\n", [](const std::string& command) -> std::string {
    if (command == "RCPT TO:<b@y.test>") return "550 5.1.1 unknown\r\n";
    if (command == "RCPT TO:<c@y.test>") return "452 4.2.2 full\r\n";
    if (command == "RCPT TO:<d@y.test>") return "354 go ahead\r\n";
    if (command == "RCPT TO:<e@y.test>") return "199 maybe\r\n";
    if (command == "RCPT TO:<f@y.test>") return "700 what\r\n";
    if (command == "RCPT TO:<g@y.test>") return "251 2.1.5 will forward\r\n";
    return StandardReply(command);
  });
  Login(peer);
  CEnvelope envelope = MakeEnvelope(
      "Subject: x\r\n\r\nhi\r\n", {"a@y.test", "b@y.test", "c@y.test", "d@y.test", "e@y.test", "f@y.test", "g@y.test"});
  // Thrown although the message went out to a and g: the caller has to look at each recipient to
  // see who is still waiting and who was refused.
  EXPECT_THROW(client_.SendEnvelope(&envelope), ESMTPMixed);
  EXPECT_FALSE(client_.PeerReply());
  const auto& r = envelope.GetRecipients();
  // Result 0 is taken, 1 is to be tried again and 2 is refused for good. The reply is kept without
  // its line end, and just for recipients not taken, so the 251 text for g is not stored.
  const struct {
    int result;
    const char* reply;
  } expected[] = {
      {0, ""}, {2, "550 5.1.1 unknown"}, {1, "452 4.2.2 full"}, {1, "354 go ahead"}, {1, "199 maybe"}, {1, "700 what"},
      {0, ""}};
  ASSERT_EQ(r.size(), std::size(expected));
  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(r[i].bracketed);
    EXPECT_EQ(r[i].result, expected[i].result);
    EXPECT_EQ(r[i].reply, expected[i].reply);
  }
  EXPECT_EQ(peer.data(), "Subject: x\r\n\r\nhi\r\n");
}

TEST_F(SMTPProtocolTest, NoAcceptedRecipientSendsRsetInsteadOfData) {
  for (const bool pipelining : {true, false}) {
    SCOPED_TRACE(pipelining);
    ScriptedPeer peer("220 peer\r\n", [&](const std::string& command) -> std::string {
      if (command.rfind("EHLO", 0) == 0) return pipelining ? "250-peer\r\n250 PIPELINING\r\n" : "250 peer\r\n";
      if (command.rfind("RCPT", 0) == 0) return "451 4.7.1 greylisted\r\n";
      return StandardReply(command);
    });
    Login(peer);
    CEnvelope envelope = MakeEnvelope("x\r\n", {"a@y.test", "b@y.test"});
    EXPECT_THROW(client_.SendEnvelope(&envelope), ESMTPMixed);
    // With no recipient taken there is nobody to send data for. RSET as the last command shows
    // that the open transaction was dropped and DATA did not follow, with pipelining and without.
    EXPECT_EQ(peer.commands().back(), "RSET");
    for (const auto& r : envelope.GetRecipients()) EXPECT_EQ(r.result, 1);
  }
}

TEST_F(SMTPProtocolTest, TransactionFailures) {
  {
    SCOPED_TRACE("pipelined MAIL refused reads every reply first");
    ScriptedPeer peer("220 peer\r\n", [](const std::string& command) -> std::string {
      if (command.rfind("MAIL", 0) == 0) return "451 4.3.0 try later\r\n";
      if (command.rfind("RCPT", 0) == 0) return "503 5.5.1 need MAIL\r\n";
      return StandardReply(command);
    });
    Login(peer);
    CEnvelope envelope = MakeEnvelope("x\r\n", {"a@y.test", "b@y.test"});
    try {
      client_.SendEnvelope(&envelope);
      FAIL() << "no exception";
    } catch (const ESMTPTemp& e) {
      // The error is the reply to MAIL, not the 503 replies to RCPT that followed from it. Those
      // must still be read, or the next command would take one of them for its own answer.
      EXPECT_EQ(e.Text(), "451 4.3.0 try later");
    }
    // The replies of both RCPT TO were read: the session is in step.
    client_.Quit();
  }
  const struct {
    const char* dot_reply;
    bool temporary;
  } dot_cases[] = {{"552 5.3.4 too big\r\n", false}, {"451 4.3.0 later\r\n", true}};
  // The third argument of the peer is its answer to the final dot. A 5xx there must arrive as
  // ESMTPFatal and a 4xx as ESMTPTemp; the flag checks which handler ran.
  for (const auto& [dot_reply, temporary] : dot_cases) {
    SCOPED_TRACE(dot_reply);
    ScriptedPeer peer("220 peer\r\n", StandardReply, dot_reply);
    Login(peer);
    CEnvelope envelope = MakeEnvelope("x\r\n");
    try {
      client_.SendEnvelope(&envelope);
      FAIL() << "no exception";
    } catch (const ESMTPTemp&) {
      EXPECT_TRUE(temporary);
    } catch (const ESMTPFatal& e) {
      EXPECT_FALSE(temporary);
      EXPECT_EQ(e.Text(), "552 5.3.4 too big");
    }
  }
}

TEST_F(SMTPProtocolTest, LocalChecksSendNothing) {
  ScriptedPeer peer("220 peer\r\n", [](const std::string& command) -> std::string {
    if (command.rfind("EHLO", 0) == 0) return "250-peer\r\n250 SIZE 10\r\n";
    return StandardReply(command);
  });
  Login(peer);
  // Ten bytes against a limit of 10: the limit itself is still allowed, and the 11 bytes below are
  // one too many.
  CEnvelope exact = MakeEnvelope("123456789\n");
  client_.SendEnvelope(&exact);
  CEnvelope big = MakeEnvelope("12345678901");
  try {
    client_.SendEnvelope(&big);
    FAIL() << "no exception";
  } catch (const ESMTPFatal& e) {
    EXPECT_EQ(e.Text(),
              "554 5.3.4 Message too big. Message size is 11, maximal message size for the remote host is 10");
  }
  CEnvelope eight_bit = MakeEnvelope("x\r\n");
  // The peer's EHLO reply offers SIZE but not 8BITMIME, so this envelope cannot be sent to it.
  eight_bit.Set8BitMime(true);
  EXPECT_THROW(client_.SendEnvelope(&eight_bit), ESMTPFatal);
  CEnvelope missing = MakeEnvelope("x\r\n");
  missing.SetDataFile("nonexistent");
  EXPECT_THROW(client_.SendEnvelope(&missing), EDamagedData);
  CEnvelope empty;
  EXPECT_THROW(client_.SendEnvelope(&empty), ESMTPFatal);
  EXPECT_FALSE(client_.PeerReply());
  // Only the first envelope reached the peer, and the session still works.
  client_.Quit();
  const auto commands = peer.commands();
  // One DATA for five envelopes: the four refused ones did not get that far.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "DATA"), 1);
}

// A data file that cannot be read (here this process's memory file, a
// regular file whose first page is no memory: open works, read fails) must
// never end with the final dot, which would deliver a truncated message.
TEST_F(SMTPProtocolTest, ReadErrorOfTheDataFileSendsNoFinalDot) {
  ScriptedPeer peer("220 peer\r\n", StandardReply);
  Login(peer);
  CEnvelope envelope = MakeEnvelope("x\r\n");
  std::string up;
  // One "../" for each slash climbs from the data folder to the root: "/tmp/q/msgd" has three
  // slashes and gives "../../../". The path of the memory file is then added to it.
  for (char c : scratch_.path() + "/msgd") up += c == '/' ? "../" : "";
  envelope.SetDataFile(up + "proc/self/mem");
  // With the real size of 3 recorded, the file would be refused as too short before the
  // transaction, and the read error would not be reached.
  envelope.SetSize(0);  // unknown: the file says 0 bytes
  EXPECT_THROW(client_.SendEnvelope(&envelope), ESockErr);
  EXPECT_FALSE(client_.PeerReply());
  // DATA was already accepted when the read failed, so the connection cannot be used for another
  // command: neither RSET nor QUIT may follow, as the peer would take it for message text.
  EXPECT_EQ(peer.commands().back(), "DATA");
  EXPECT_EQ(peer.data(), "");
}

// A data file that is gone, no regular file (opened without waiting: a
// FIFO would hold the worker for good) or shorter than its envelope records
// is damaged: nothing of it goes to the peer, whose session goes on.
TEST_F(SMTPProtocolTest, DamagedDataFileIsRefusedBeforeTheTransaction) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> damage;
    const char* why;
  } cases[] = {
      {"missing", [](const std::string& path) { EXPECT_EQ(unlink(path.c_str()), 0); }, "is missing"},
      {"a FIFO",
       [](const std::string& path) {
         EXPECT_EQ(unlink(path.c_str()), 0);
         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
       },
       "is no regular file"},
      {"a folder",
       [](const std::string& path) {
         EXPECT_EQ(unlink(path.c_str()), 0);
         EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
       },
       "is no regular file"},
      {"a link",
       [](const std::string& path) {
         const std::string target = path + ".target";
         EXPECT_EQ(rename(path.c_str(), target.c_str()), 0);
         // The target is the whole, undamaged file with the right 12 bytes. It is refused just for
         // being reached through a link.
         EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
       },
       "is no regular file"},
      {"emptied", [](const std::string& path) { EXPECT_EQ(truncate(path.c_str(), 0), 0); },
       "holds 0 bytes, its envelope records 12"},
      {"halved", [](const std::string& path) { EXPECT_EQ(truncate(path.c_str(), 6), 0); },
       "holds 6 bytes, its envelope records 12"},
  };
  ScriptedPeer peer("220 peer\r\n", StandardReply);
  Login(peer);
  for (const auto& c : cases) {
    // "Subject: x" and its CR LF are 12 bytes, the number that the messages for the emptied and
    // halved files name.
    CEnvelope envelope = MakeEnvelope("Subject: x\r\n");
    c.damage(scratch_.path() + "/msgd/" + envelope.GetDataFile());
    try {
      client_.SendEnvelope(&envelope);
      // ADD_FAILURE does not leave the test, so the remaining kinds of damage are still tried on
      // the same session.
      ADD_FAILURE() << c.name << ": sent";
    } catch (const EDamagedData& e) {
      EXPECT_EQ(e.Text(), c.why) << c.name;
    }
    EXPECT_FALSE(client_.PeerReply()) << c.name;
  }
  // A data file longer than its record (as envelopes of earlier versions
  // record it) is sent as it is.
  CEnvelope longer = MakeEnvelope("Subject: x\r\n\r\nbody\r\n");
  // The file holds 20 bytes and the record says 12. The record serves as a lower bound and does
  // not cut the message: all 20 bytes arrive.
  longer.SetSize(12);
  client_.SendEnvelope(&longer);
  EXPECT_EQ(peer.data(), "Subject: x\r\n\r\nbody\r\n");
  const auto commands = peer.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "DATA"), 1);
}

TEST_F(SMTPProtocolTest, MultiLineReplyKeepsEveryLine) {
  ScriptedPeer peer("220-one\r\n220-two\r\n220 three\r\n", StandardReply);
  // The sockets are set without a login, so the greeting is still unread and ReadReply can be
  // tested on it directly.
  client_.SetSockets(peer.client_fd(), peer.client_fd());
  unsigned code = 0;
  client_.ReadReply(code, 5);
  EXPECT_EQ(code, 220u);
  EXPECT_EQ(client_.LastReply(), "220-one\r\n220-two\r\n220 three\r\n");
}

TEST_F(SMTPProtocolTest, OverlongReplyIsAProtocolError) {
  // Builds a reply of the given number of lines, where the last has a blank after the code and the
  // others a hyphen. A line takes width + 6 bytes.
  auto reply = [](size_t lines, size_t width) {
    std::string text;
    for (size_t i = 1; i < lines; ++i) text += "220-" + std::string(width, 'x') + "\r\n";
    return text + "220 " + std::string(width, 'x') + "\r\n";
  };
  // Two separate limits. 100 lines pass and 101 do not, at 16 bytes each, far from the size limit.
  // With 1002 bytes a line, 65 lines make 65130 bytes, just below 65536, and 66 make 66132, while
  // both stay well under 100 lines.
  const struct {
    const char* what;
    std::string greeting;
    bool accepted;
  } cases[] = {
      {"100 lines", reply(100, 10), true},
      {"101 lines", reply(101, 10), false},
      {"just under 64 KB", reply(65, 996), true},
      {"over 64 KB", reply(66, 996), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(c.greeting, StandardReply);
    client_.SetSockets(peer.client_fd(), peer.client_fd());
    unsigned code = 0;
    if (c.accepted) {
      client_.ReadReply(code, 5);
      EXPECT_EQ(client_.LastReply(), c.greeting);
    } else {
      EXPECT_THROW(client_.ReadReply(code, 5), ESMTP500_3);
    }
  }
}

// The worker's stall rule reads how long the reply being read has been
// awaited: set while a reply trickles in, line by line, and cleared once it
// is read, also when reading it fails.
TEST_F(SMTPProtocolTest, ReplyWaitIsKnownWhileAReplyIsRead) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const UniqueFd ours(fds[0]), peer(fds[1]);
  client_.SetSockets(ours.get(), ours.get());
  EXPECT_EQ(client_.ReplyWaitStartedMs(), 0);
  // The second end holds a NUL where the third digit belongs, so ReadReply throws. The wait must
  // be cleared on that way out too.
  for (const std::string& end : {"250 last\r\n"s, "25\0 bad\r\n"s}) {
    ASSERT_EQ(write(peer.get(), "250-first\r\n", 11), 11);
    unsigned code = 0;
    // ReadReply blocks until the last line of the reply comes, so it runs in another thread while
    // this one watches the wait.
    auto reading = std::async(std::launch::async, [&] {
      try {
        client_.ReadReply(code, 5);
      } catch (const ESMTPException&) {
      }
    });
    // Waits up to about a second for the reader to start. The reply is still unfinished, so the
    // value cannot fall back to 0 before the check below.
    for (int i = 0; i < 500 && client_.ReplyWaitStartedMs() == 0; ++i) usleep(2000);
    EXPECT_NE(client_.ReplyWaitStartedMs(), 0);
    ASSERT_EQ(write(peer.get(), end.data(), end.size()), static_cast<ssize_t>(end.size()));
    // Joins the reader first; the 0 is promised only once ReadReply has returned or thrown.
    reading.get();
    EXPECT_EQ(client_.ReplyWaitStartedMs(), 0);
  }
}

// A bare CR or LF is a line end to some next hops: it goes out as CR LF and
// the line behind it is stuffed, so "<CR>.<CR>" cannot end the data there.
TEST(DotStuffTest, EveryLineEndGoesOutAsCrLfAndIsStuffedBehind) {
  // A dot is doubled only at a line start: in "a.\r\nb\n.c\r.d" the dot behind a stays single,
  // while those behind the bare LF and the bare CR are doubled. "\r\r\n\n\r" is four line ends,
  // since CR LF counts as one. A NUL becomes "#" and counts as a character, so a dot right behind
  // it is not at a line start.
  struct Case {
    std::string in, out;
  } const cases[] = {
      {".a\r\n.b\r\n", "..a\r\n..b\r\n"},
      {"a.\r\nb\n.c\r.d", "a.\r\nb\r\n..c\r\n..d"},
      {"x\r.\rMAIL\n.\n", "x\r\n..\r\nMAIL\r\n..\r\n"},
      {"\r\r\n\n\r", "\r\n\r\n\r\n\r\n"},
      {std::string("\0", 1), "#"},
      {std::string("\0.a\r\n.\0b.", 9), "#.a\r\n..#b."},
      // Runs longer than the few bytes looked at one by one.
      {"." + std::string(20, 'a') + std::string(1, '\0') + std::string(20, 'b') + "\n." + std::string(20, 'c'),
       ".." + std::string(20, 'a') + "#" + std::string(20, 'b') + "\r\n.." + std::string(20, 'c')},
  };
  for (const auto& c : cases) {
    // The start of the message counts as a line start. Both variables are fresh for each case
    // because DotStuff changes them.
    bool at_line_start = true;
    char previous = '\0';
    EXPECT_EQ(DotStuff(c.in.data(), c.in.size(), at_line_start, previous), c.out);
  }
  // A line end split across two blocks.
  bool at_line_start = true;
  char previous = '\0';
  // The CR goes out as CR LF at once, without waiting for the next block. The LF that opens that
  // block belongs to it and adds nothing, which previous makes known, and the dot behind it is
  // still at a line start.
  EXPECT_EQ(DotStuff("a\r", 2, at_line_start, previous), "a\r\n");
  EXPECT_EQ(DotStuff("\n.", 2, at_line_start, previous), "..");
  // Here the next block brings a dot instead of an LF, so the CR was a line end by itself and the
  // dot is doubled all the same.
  EXPECT_EQ(DotStuff("\r", 1, at_line_start, previous), "\r\n");
  EXPECT_EQ(DotStuff(".", 1, at_line_start, previous), "..");
}

}  // namespace
