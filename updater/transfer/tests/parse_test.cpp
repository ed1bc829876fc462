// The pure readers of the network module: source URLs, request paths,
// HTTP headers, FTP replies and dates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "updater/transfer/auth_info.h"
#include "updater/transfer/ftp_reply.h"
#include "updater/transfer/http_headers.h"
#include "updater/transfer/net_file_info.h"
#include "updater/transfer/net_time.h"
#include "updater/transfer/source_url.h"

namespace {

struct UrlCase {
  const char* given;
  bool active;
  NetError result;
  int protocol;
  const char* host;
  const char* path;
  uint16_t port;
};

TEST(SourceUrl, ParsesAndRefusesAsDocumented) {
  const UrlCase cases[] = {
      {"ftp://10.1.2.3/pub/bases///", false, kNetOk, kProtoFtpPassive, "10.1.2.3", "/pub/bases", 0},
      {"ftp://10.1.2.3/pub", true, kNetOk, kProtoFtpActive, "10.1.2.3", "/pub", 0},
      {"http://10.1.2.3:8080/upd", false, kNetOk, kProtoHttp, "10.1.2.3", "/upd", 8080},
      {"http://10.1.2.3", false, kNetOk, kProtoHttp, "10.1.2.3", "", 0},
      {"http://10.1.2.3/", false, kNetOk, kProtoHttp, "10.1.2.3", "", 0},
      {"/var/updates", false, kNetOk, kProtoLocal, "localhost", "/var/updates", 0},
      {"//server/share/dir", false, kNetOk, kProtoLocal, "server", "/share/dir", 0},
      {"http://u:p%40ss@h/x", false, kNetOk, kProtoHttp, "h", "/x", 0},
      {"gopher://x/", false, kNetWrongUsage, 0, "", "", 0},
      // No TLS here: an https source must not be fetched in clear.
      {"https://10.1.2.3/", false, kNetWrongUsage, 0, "", "", 0},
      {"http:///path", false, kNetWrongUsage, 0, "", "", 0},
      {"http://h:99999/", false, kNetWrongUsage, 0, "", "", 0},
      {"http://h:80x/", false, kNetWrongUsage, 0, "", "", 0},
      {"http://h/a\r\nX-Injected: 1", false, kNetWrongUsage, 0, "", "", 0},
      {"ftp://u%0d%0aDELE:x@h/", false, kNetWrongUsage, 0, "", "", 0},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.given);
    SourceUrl url;
    ASSERT_EQ(ParseSourceUrl(NormalizeSourceUrl(c.given), c.active, &url, nullptr), c.result);
    if (c.result != kNetOk) continue;
    EXPECT_EQ(url.protocol, c.protocol);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.port, c.port);
  }
}

TEST(SourceUrl, CredentialsStayOutOfTheLoggableText) {
  SourceUrl url;
  ASSERT_EQ(ParseSourceUrl("ftp://bob:s%3Acret@h:2121/pub", false, &url, nullptr), kNetOk);
  EXPECT_TRUE(url.has_credentials);
  EXPECT_EQ(url.user, "bob");
  EXPECT_EQ(url.password, "s:cret");
  EXPECT_EQ(url.url, "ftp://h:2121/pub");
  EXPECT_EQ(NormalizeSourceUrl("/var/upd"), "smb://localhost//var/upd");
  // A "/" in the password ends the authority early; the loggable text still
  // keeps it out.
  ASSERT_EQ(ParseSourceUrl("ftp://bob:21/cret@h/pub", false, &url, nullptr), kNetOk);
  EXPECT_EQ(url.url, "ftp://***@h/pub");
}

TEST(SourceUrl, DisplayHidesEveryPartOfALogin) {
  struct Case {
    const char* given;
    const char* shown;
  } cases[] = {
      {"ftp://bob:s3cret@h:2121/bases/", "ftp://***@h:2121/bases/"},
      {"ftp://bob:se/cr3t@127.0.0.1:2/", "ftp://***@127.0.0.1:2/"},
      {"ftp://bob:s@e/c@r3t@h/x", "ftp://***@h/x"},
      {"http://bob@h/", "http://***@h/"},
      {"ftp://bob:s3cret/bases/", "ftp://***/bases/"},
      {"ftp://bob:s3cret", "ftp://***"},
      {"//bob:s3cret@server/share", "//***@server/share"},
      {"http://h:8080/a/", "http://h:8080/a/"},
      {"https://h/", "https://h/"},
      {"/var/bases/", "/var/bases/"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlForDisplay(c.given), c.shown) << c.given;
}

TEST(RequestPath, SplitsIntoNameAndRelativePath) {
  struct Case {
    const char* path;
    bool ok;
    const char* name;
    const char* rpath;
  } cases[] = {
      {"file.xml", true, "file.xml", "/"},
      {"/a/b/file.xml", true, "file.xml", "/a/b/"},
      {"a/b/file.xml", true, "file.xml", "/a/b/"},
      {"///a/file.xml", true, "file.xml", "/a/"},
      {"/file.xml", true, "file.xml", "/"},
      {"a/..", false, "", ""},
      {"a/b\r\nDELE x", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string name;
    std::string rpath;
    ASSERT_EQ(SplitRequestPath(c.path, &name, &rpath), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(rpath, c.rpath);
  }
}

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(Base64Encode("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  EXPECT_EQ(Base64Encode(""), "");
}

TEST(HttpHeaders, ReadsStatusLengthsAndConnection) {
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-length: 1234\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 "
      "GMT\r\nConnection: keep-alive\r\n\r\n";
  EXPECT_EQ(ParseStatus(head), 200);
  EXPECT_EQ(ParseStatus("HTTP/1.0 503 Service Unavailable\r\n"), 503);
  EXPECT_EQ(ParseStatus("HTTP/x 200\r\n"), 0);
  std::string value;
  EXPECT_EQ(GetHeader(head, "Content-Length: ", &value, 16), 1);
  EXPECT_EQ(value, "1234");
  EXPECT_EQ(GetHeader(head, "Last-Modified: ", &value, 10), -1);
  EXPECT_EQ(GetHeader(head, "Content-Range: ", &value, 64), 0);
  EXPECT_FALSE(WantsConnectionClose(head));
  EXPECT_TRUE(WantsConnectionClose("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n"));
  EXPECT_TRUE(WantsConnectionClose("HTTP/1.0 200 OK\r\nProxy-Connection: close\r\n\r\n"));
}

TEST(HttpHeaders, SizesNeverWrapAt4GiB) {
  uint32_t size = 0;
  EXPECT_TRUE(ParseSize("4294967295", &size));
  EXPECT_EQ(size, 4294967295u);
  EXPECT_FALSE(ParseSize("4294967296", &size));
  EXPECT_FALSE(ParseSize("99999999999999999999", &size));
  EXPECT_FALSE(ParseSize("-1", &size));
  EXPECT_FALSE(ParseSize("12abc", &size));
  uint32_t first = 0, last = 0, total = 0;
  EXPECT_TRUE(ParseContentRange("bytes 100-299/300", &first, &last, &total));
  EXPECT_EQ(first, 100u);
  EXPECT_EQ(total, 300u);
  EXPECT_FALSE(ParseContentRange("bytes 100-299/*", &first, &last, &total));
}

TEST(FtpReply, CompletesMultiLineRepliesAcrossReceives) {
  std::string pending = "220-Welcome\r\n220-more\r\n";
  FtpReply reply;
  EXPECT_EQ(TakeFtpReply(&pending, &reply), kFtpReplyIncomplete);
  pending += "220 ready\r\n331 next";
  ASSERT_EQ(TakeFtpReply(&pending, &reply), kFtpReplyComplete);
  EXPECT_EQ(reply.code, "220");
  EXPECT_EQ(reply.last_line, "220 ready");
  // What follows the reply stays for the next one.
  EXPECT_EQ(pending, "331 next");
  pending = "garbage\r\n";
  EXPECT_EQ(TakeFtpReply(&pending, &reply), kFtpReplyMalformed);
}

TEST(FtpReply, ReadsPasvPortAndNumbers) {
  std::string address;
  uint16_t port = 0;
  ASSERT_TRUE(ParsePasvReply("227 Entering Passive Mode (10,1,2,3,78,52)", &address, &port));
  EXPECT_EQ(address, "10.1.2.3");
  EXPECT_EQ(port, 20020);
  EXPECT_FALSE(ParsePasvReply("227 Entering Passive Mode (10,1,2,3,300,52)", &address, &port));
  EXPECT_FALSE(ParsePasvReply("227 (1000,1000,1000,1000,1,1)", &address, &port));
  EXPECT_FALSE(ParsePasvReply("227 nothing", &address, &port));
  uint32_t number = 0;
  EXPECT_TRUE(ParseReplyNumber("213 1234", &number));
  EXPECT_EQ(number, 1234u);
  EXPECT_FALSE(ParseReplyNumber("213 5000000000", &number));
}

TEST(NetTime, ZoneSuffixAndUtcConversion) {
  EXPECT_TRUE(IsZoneSuffix(" GMT"));
  EXPECT_TRUE(IsZoneSuffix(""));
  EXPECT_TRUE(IsZoneSuffix("+0300"));
  EXPECT_TRUE(IsZoneSuffix("-0500"));
  EXPECT_FALSE(IsZoneSuffix("UTC"));
  EXPECT_FALSE(IsZoneSuffix(".123"));
  EXPECT_FALSE(IsZoneSuffix(nullptr));

  EXPECT_EQ(ParseHttpTime("Tue, 15 Nov 1994 08:12:31 GMT"), 784887151u);
  EXPECT_EQ(ParseHttpTime("Tue Nov 15 08:12:31 1994"), 784887151u);
  EXPECT_EQ(ParseHttpTime("yesterday"), 0xFFFFFFFFu);
  uint32_t time = 0;
  ASSERT_TRUE(ParseFtpTime("19941115081231", &time));
  EXPECT_EQ(time, 784887151u);

  struct tm broken {};
  broken.tm_year = 124;
  broken.tm_mon = 0;
  broken.tm_mday = 15;
  broken.tm_hour = 12;
  struct tm copy = broken;
  EXPECT_EQ(MakeUtcTime(&broken), static_cast<uint32_t>(timegm(&copy)));
}

}  // namespace
