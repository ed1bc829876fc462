// The privileged helper's requests: what it binds, what it refuses and
// says, and that a request it cannot take never ends its service.
#include "gateway/daemon/helper_requests.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "common/testing/loopback_ports.h"
#include "common/testing/temp_folder.h"
#include "gateway/daemon/process_owner.h"
#include "gateway/smtp/tests/support/listen_address.h"

namespace {

// The object's memory as a byte string, the form in which AnswerHelperRequest takes a message, so
// a case can also cut it short.
std::string Bytes(const HelperRequest& request) {
  return std::string(reinterpret_cast<const char*>(&request), sizeof request);
}

HelperRequest Bind(const char* address, int port) {
  HelperRequest request;
  request.kind = kHelperBind;
  request.address = MakeListenAddress(ntohl(inet_addr(address)), static_cast<uint16_t>(port));
  return request;
}

class HelperRequestsTest : public ::testing::Test {
 protected:
  // Each test starts with a pid file on disk and one configured address, loopback on the reserved
  // port. The ofstream is a temporary, so the file is written and closed before the next
  // statement.
  void SetUp() override {
    pid_file_ = folder_.path() + "/vestra.pid";
    std::ofstream(pid_file_) << "1";
    rules_.pid_file = pid_file_;
    rules_.listen_addresses = [this](ListenAddressList& addresses) {
      addresses = {MakeListenAddress(INADDR_LOOPBACK, static_cast<uint16_t>(port_.port()))};
      return true;
    };
    rules_.complain = [this](const std::string& text) { complaints_.push_back(text); };
  }

  TempFolder folder_;
  ReservedPort port_;
  std::string pid_file_;
  HelperRules rules_;
  std::vector<std::string> complaints_;
};

// The cases share one folder and run in table order: "pid file" removes the file, so the same
// request in "pid file gone" gets ENOENT, a plain failure without a complaint.
TEST_F(HelperRequestsTest, BindsOnlyConfiguredAddressesAndRefusesWhatItCannotRead) {
  HelperRequest unknown;
  unknown.kind = 7;
  HelperRequest remove;
  remove.kind = kHelperRemovePidFile;
  const std::string configured = Bytes(Bind("127.0.0.1", port_.port()));
  const std::string port = std::to_string(port_.port());
  const struct {
    const char* name;
    std::string bytes;
    // Passed apart from the bytes, so the "long" case can report 21 while its string holds only
    // 20.
    size_t size;
    int error;
    std::string complaint;  // empty: none
  } cases[] = {
      {"empty", "", 0, EINVAL, "vestra-helper: a request of 0 bytes: refused."},
      {"short", configured.substr(0, 3), 3, EINVAL, "vestra-helper: a request of 3 bytes: refused."},
      {"long", configured, sizeof(HelperRequest) + 1, EINVAL, "vestra-helper: a request of 21 bytes: refused."},
      {"unknown kind", Bytes(unknown), sizeof(HelperRequest), EINVAL,
       "vestra-helper: a request of unknown kind 7: refused."},
      {"other port", Bytes(Bind("127.0.0.1", 22)), sizeof(HelperRequest), EACCES,
       "vestra-helper: a bind of 127.0.0.1:22, which is no configured listening address: refused."},
      {"other address", Bytes(Bind("127.0.0.2", port_.port())), sizeof(HelperRequest), EACCES,
       "vestra-helper: a bind of 127.0.0.2:" + port + ", which is no configured listening address: refused."},
      {"configured", configured, sizeof(HelperRequest), 0, ""},
      {"pid file", Bytes(remove), sizeof(HelperRequest), 0, ""},
      {"pid file gone", Bytes(remove), sizeof(HelperRequest), ENOENT, ""},
  };
  // The "long" complaint spells out 21, which is this size plus one; a change of the struct's
  // layout stops the test here first.
  ASSERT_EQ(sizeof(HelperRequest), 20u);
  for (const auto& c : cases) {
    complaints_.clear();
    const HelperAnswer answer = AnswerHelperRequest(c.bytes, c.size, rules_);
    EXPECT_EQ(answer.error, c.error) << c.name;
    // Only a granted bind hands back a descriptor; removing the pid file also answers 0 but
    // carries none.
    EXPECT_EQ(answer.fd.ok(), c.error == 0 && std::string(c.name) == "configured") << c.name;
    EXPECT_EQ(complaints_, c.complaint.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.complaint})
        << c.name;
  }
  EXPECT_NE(access(pid_file_.c_str(), F_OK), 0);

  // Addresses the configuration cannot give: nothing is bound.
  rules_.listen_addresses = [](ListenAddressList&) { return false; };
  // The very request that was granted in the table is now refused, since the address lookup fails.
  EXPECT_EQ(AnswerHelperRequest(configured, sizeof(HelperRequest), rules_).error, EACCES);
}

// A message of no bytes is a bad request, not the end of the channel: it is
// answered and the helper goes on; only the daemon's end closing ends it.
TEST_F(HelperRequestsTest, EmptyRequestIsAnsweredAndServiceGoesOn) {
  // SOCK_SEQPACKET keeps message boundaries, so an empty send arrives as a message of its own.
  // recv returns 0 for it, just as it does once the peer has closed.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  std::thread helper([&] { ServeHelperRequests(ends[1], rules_); });
  const auto ask = [&](const void* data, size_t size) {
    EXPECT_EQ(send(ends[0], data, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
    HelperReply reply;
    // Preset to a value no case expects, so a reply that never arrives cannot pass for success,
    // which is 0.
    reply.error = -1;
    EXPECT_EQ(recv(ends[0], &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
    return reply.error;
  };
  EXPECT_EQ(ask("", 0), EINVAL);
  HelperRequest remove;
  remove.kind = kHelperRemovePidFile;
  EXPECT_EQ(ask(&remove, sizeof remove), 0);
  EXPECT_NE(access(pid_file_.c_str(), F_OK), 0);
  // Closing the daemon's end is what lets the helper's loop return; joining first would wait
  // forever. The helper's own end stays open until its thread is done, and complaints_, which that
  // thread fills, is read only after the join.
  close(ends[0]);
  helper.join();
  close(ends[1]);
  EXPECT_EQ(complaints_, std::vector<std::string>{"vestra-helper: a request of 0 bytes: refused."});
}

// The addresses come from the file as the daemon reads it: its ListenOn
// values, a wildcard standing for every local address.
TEST_F(HelperRequestsTest, ConfiguredAddressesAreTheFilesListenOnValues) {
  Owner().change_off = true;  // no ids to switch in a test
  const std::string config = folder_.path() + "/vestra.conf";
  const struct {
    std::string text;
    bool read;
    std::vector<std::string> expected;
  } cases[] = {
      {"[vestra.network]\nListenOn=127.0.0.1:2525\nListenOn=192.0.2.1:25\n", true, {"127.0.0.1:2525"}},
      {"[Vestra.Network]\nlistenon=0.0.0.0:2600\n[vestra.options]\nListenOn=127.0.0.1:25\n", true, {"127.0.0.1:2600"}},
      {"[vestra.network]\nListenOn=127.0.0.1:99999\n", false, {}},
      {"[vestra.network]\nHostname=gw\n", false, {}},
  };
  // Section and key names match in any letter case, and a ListenOn outside the network section
  // does not count. A port above 65535, or no ListenOn at all, makes the read fail.
  for (const auto& c : cases) {
    std::ofstream(config) << c.text;
    ListenAddressList addresses;
    EXPECT_EQ(ConfiguredListenAddresses(config, addresses), c.read) << c.text;
    if (!c.read) continue;
    for (const std::string& expected : c.expected) {
      const size_t colon = expected.find(':');
      const ListenAddress address = MakeListenAddress(ntohl(inet_addr(expected.substr(0, colon).c_str())),
                                                      static_cast<uint16_t>(std::stoi(expected.substr(colon + 1))));
      EXPECT_TRUE(ListsAddress(addresses, address)) << c.text << expected;
    }
    EXPECT_FALSE(ListsAddress(addresses, MakeListenAddress(INADDR_LOOPBACK, 25))) << c.text;
  }
  ListenAddressList none;
  EXPECT_FALSE(ConfiguredListenAddresses(folder_.path() + "/missing.conf", none));
  // Owner() is shared beyond this test, so the switch is put back for those that follow; the
  // checks above are EXPECTs, which do not return early and skip this.
  Owner().change_off = false;
}

}  // namespace
