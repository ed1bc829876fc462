// Downloads through HTTP proxies: tinyproxy with and without Basic auth in
// front of http sources, squid in front of an FTP server, and a recording
// peer standing in for a proxy to show the request itself.
#include "tests/updater_transfer/servers.h"
#include "tests/updater_transfer/transfer_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ProxyTest : public NetModuleTest {
 protected:
  NetError UseProxy(int port, const char* user = nullptr, const char* password = nullptr) {
    NetProxyInfo proxy;
    proxy.address = address_;
    proxy.port = static_cast<uint16_t>(port);
    NetError result = NetSetProxy(&proxy);
    if (result != kNetOk || user == nullptr) return result;
    user_ = user;
    password_ = password;
    NetAuthInfo auth;
    auth.user = user_.data();
    auth.password = password_.data();
    return NetSetAuthInfo(&auth);
  }
  char address_[10] = "127.0.0.1";
  std::string user_;
  std::string password_;
};

TEST_F(ProxyTest, RequestLineIsAbsoluteAndCredentialsGoToTheProxyOnly) {
  Publish("f.bin", 100);
  ScriptServer fake_proxy(folder_, "http_script.py", "record", www_ + "/f.bin");
  ASSERT_TRUE(fake_proxy.up());
  ASSERT_EQ(UseProxy(fake_proxy.port(), "px", "ppw"), kNetOk);
  ASSERT_EQ(Fetch("http://127.0.0.1:8081/dir", "f.bin"), kNetOk);
  const std::string seen = fake_proxy.Recorded();
  EXPECT_THAT(seen, HasSubstr("HEAD http://127.0.0.1:8081/dir/f.bin HTTP/1.0\r\n"));
  EXPECT_THAT(seen, HasSubstr("GET http://127.0.0.1:8081/dir/f.bin HTTP/1.0\r\n"));
  EXPECT_THAT(seen, HasSubstr("Proxy-Authorization: Basic cHg6cHB3\r\n"));
  EXPECT_THAT(seen, Not(HasSubstr("\r\nAuthorization:")));
}

TEST_F(ProxyTest, TinyproxyWithAndWithoutAuth) {
  const std::string bytes = Publish("f.bin", 50000);
  ScriptServer origin(folder_, "http_script.py", "record", www_ + "/f.bin");
  TinyproxyServer open_proxy(folder_, false);
  TinyproxyServer auth_proxy(folder_, true);
  ASSERT_TRUE(origin.up() && open_proxy.up() && auth_proxy.up());

  ASSERT_EQ(UseProxy(open_proxy.port()), kNetOk);
  ASSERT_EQ(Fetch(origin.url("http"), "f.bin"), kNetOk);
  EXPECT_EQ(Local("f.bin"), bytes);

  std::filesystem::remove(LocalPath("f.bin"));
  // Without credentials the proxy asks for them.
  ASSERT_EQ(UseProxy(auth_proxy.port()), kNetOk);
  EXPECT_EQ(Fetch(origin.url("http", "/x"), "f.bin"), kNetProxyAuth);
  ASSERT_EQ(UseProxy(auth_proxy.port(), "px", "ppw"), kNetOk);
  ASSERT_EQ(Fetch(origin.url("http", "/y"), "f.bin"), kNetOk);
  EXPECT_EQ(Local("f.bin"), bytes);
  // The origin never sees anyone's credentials.
  EXPECT_THAT(origin.Recorded(), Not(HasSubstr("Authorization")));
  EXPECT_THAT(log_.All(), Not(HasSubstr("ppw")));
}

TEST_F(ProxyTest, SquidFetchesFtpSources) {
  if (!CanRunVsftpd()) GTEST_SKIP() << "vsftpd needs root";
  const std::string bytes = Publish("pub/f.bin", 120000);
  VsftpdServer vsftpd(folder_, www_);
  SquidServer squid(folder_);
  ASSERT_TRUE(vsftpd.up() && squid.up());
  ASSERT_EQ(UseProxy(squid.port()), kNetOk);
  // Passive and active mode are served alike through a proxy.
  for (bool active : {false, true}) {
    std::filesystem::remove(LocalPath("f.bin"));
    NetFileRequest request;
    ASSERT_EQ(Fetch(vsftpd.url("ftp", "/pub"), "f.bin", active, &request), kNetOk);
    EXPECT_EQ(request.size, 120000u);
    EXPECT_EQ(Local("f.bin"), bytes);
  }
}

}  // namespace
