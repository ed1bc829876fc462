// The SMTP exceptions: their fixed reply texts, codes and statuses.
#include <gtest/gtest.h>

#include <functional>

#include "gateway/smtp/smtp_exceptions.h"

namespace {

// Throws the SMTP exception types and checks what a handler sees: the reply text through the
// common base, which handlers match, and what a copy retains. Each ReplyCase pairs a function that
// throws with the reply expected from it, so one loop covers types with different constructors.
struct ReplyCase {
  const char* name;
  std::function<void()> thrower;
  const char* reply;
};

TEST(SmtpExceptions, FixedReplyTexts) {
  // ESMTPError puts code and status before its text, while ESMTPTimeout and ESMTPMixed pass theirs
  // through unchanged. ESMTPExit and ESMTPDrop have an empty reply.
  const ReplyCase cases[] = {
      {"badseq", [] { throw ESMTPError_badseq(); }, "503 5.5.1 Bad sequence of commands"},
      {"syntax", [] { throw ESMTPError_syntax(); }, "501 5.5.2 Syntax error in parameters or arguments"},
      {"internal", [] { throw ESMTPError_internal(); }, "451 4.3.0 Requested action aborted: error in processing"},
      {"421", [] { throw ESMTPError_421(); }, "421 4.7.0 421 Service not available, closing transmission channel"},
      {"500_1", [] { throw ESMTP500_1(); }, "500 5.3.3 Line too long"},
      {"500_2", [] { throw ESMTP500_2(); }, "500 5.6.0 Bad character"},
      {"500_3", [] { throw ESMTP500_3(); }, "500 5.5.2 Syntax error, invalid replay"},
      {"protobreak", [] { throw EProtoBreak(); }, "421 Service not available, closing transmission channel"},
      {"exit", [] { throw ESMTPExit(); }, ""},
      {"drop", [] { throw ESMTPDrop(); }, ""},
      {"loop", [] { throw ESMTPLoop(); }, "Loop detected"},
      {"error", [] { throw ESMTPError(550, "5.7.1", "Requested action not taken: mailbox unavailable"); },
       "550 5.7.1 Requested action not taken: mailbox unavailable"},
      {"timeout", [] { throw ESMTPTimeout("421 Read: read timeout."); }, "421 Read: read timeout."},
      {"mixed", [] { throw ESMTPMixed("421 4.4.0 One or more recipients are invalid"); },
       "421 4.4.0 One or more recipients are invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.thrower();
      // Reached when the thrower returns normally. FAIL leaves the test function, so later cases
      // are then not run.
      FAIL() << "nothing thrown";
    } catch (const ESMTPException& e) {
      // Read through a reference to the base, so the text must not depend on the handler knowing
      // the concrete type.
      EXPECT_EQ(e.ReplyText(), c.reply);
    }
  }
}

TEST(SmtpExceptions, ProtoBreakIsATimeoutButNotAnError) {
  // Handlers are tried in order, so "timeout" also proves that EProtoBreak does not derive from
  // ESMTPError, whose handler stands first. Both branches return std::string because a lambda
  // needs one return type.
  auto caught_as_timeout = [] {
    try {
      throw EProtoBreak();
    } catch (const ESMTPError&) {
      return std::string("error");
    } catch (const ESMTPTimeout&) {
      return std::string("timeout");
    }
  };
  EXPECT_EQ(caught_as_timeout(), "timeout");
  // EXPECT_THROW also accepts derived types, so these lines check the inheritance and not the
  // exact class.
  EXPECT_THROW(throw EProtoBreak(), ESMTPTemp);
  EXPECT_THROW(throw EProtoBreak(), ESMTPException);
  EXPECT_THROW(throw ESMTPLoop(), ESMTPFatal);
  EXPECT_THROW(throw ESMTP500_2(), ESMTP500);
  EXPECT_THROW(throw ESMTPError_421(), ESMTPError);
}

TEST(SmtpExceptions, CopiesKeepCodeAndStatus) {
  const ESMTPError original(550, "5.7.1", "no");
  // Throwing and catching by value copy exceptions, so code, status and text must all survive a
  // copy.
  const ESMTPError copy = original;
  EXPECT_EQ(copy.Code(), 550);
  EXPECT_EQ(copy.Status(), "5.7.1");
  EXPECT_EQ(copy.ReplyText(), "550 5.7.1 no");
}

}  // namespace
