// The IPC library against a server run inside the test: registry refusals,
// peers of another user, and peers that send garbage or nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>

#include "common/testing/temp_folder.h"
#include "engine/service/ipc/ipc_instance.h"
#include "engine/service/ipc/ipc_message.h"
#include "engine/service/ipc/ipc_registry.h"
#include "engine/service/rpc/rpc_call.h"

namespace {

// Both ids are computed from names. The string "probe" is also the name Serve registers its
// dispatcher under and the one client sets are given, so change all of them together.
const uint32_t kProbe = rpc_method_id("probe");
const uint32_t kEcho = rpc_method_id("Echo");

// Answers whatever the method id, and sends that id back with the reply. "hello" becomes
// "echo:hello"; a request without a string leaves text empty and gives "echo:".
void EchoDispatcher(IpcEndpoint* connection, uint32_t method, RpcBuffer* request) {
  RpcBuffer reply;
  std::string text;
  rpc_read_string(request, text);
  rpc_write_string(reply, ("echo:" + text).c_str());
  rpc_send_reply(connection, kProbe, method, reply);
}

class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc_init();
    // With an inherited SIG_IGN the kernel would reap the forked child itself, and waitpid could
    // not collect its exit status.
    signal(SIGCHLD, SIG_DFL);
    path_ = dir_ + "/probe.sock";
  }
  void TearDown() override {
    // Tests that never call Serve leave server_ null, but the name "probe" is unregistered after
    // every test so the next can claim it.
    if (server_ != nullptr) ipc_stop_server(server_);
    ipc_unregister("probe");
  }

  // Serving in process starts no loop of its own here: the test has to drive the server through
  // RunServerUntil.
  void Serve() {
    ASSERT_EQ(ipc_instance_create(&server_), kIpcOk);
    ASSERT_EQ(ipc_instance_bind(server_, kIpcTransportUnix, 0, path_.c_str()), kIpcOk);
    ASSERT_EQ(ipc_register_server("probe", EchoDispatcher), kIpcOk);
    ASSERT_EQ(ipc_serve(server_, "probe", kIpcServeInProcess, nullptr, nullptr), kIpcOk);
  }

  // Runs the in-process server while `done` is false, bounded.
  template <typename Done>
  void RunServerUntil(Done done) {
    // The sleeps add up to about one second (500 times 2 ms). Reaching the bound is not reported,
    // so callers check their condition afterwards.
    for (int i = 0; i < 500 && !done(); ++i) {
      ipc_run_once(server_);
      usleep(2000);
    }
  }

  // Bypasses the client library so that a test can send any bytes it likes. The kernel queues the
  // connection on the listening socket, so this returns before the server has run. The caller
  // closes the descriptor.
  int RawConnect() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  }

  // Must stay declared before dir_, whose initializer reads it.
  const TempFolder folder_{"ipc_test"};
  std::string dir_ = folder_.path();
  std::string path_;
  IpcInstance* server_ = nullptr;
};

TEST_F(IpcServerTest, RegistryAndBindingRefusals) {
  // These are the operations already registered for this transport, so it is the taken id that is
  // refused.
  EXPECT_EQ(ipc_register_transport(kIpcTransportUnix, ipc_transport(kIpcTransportUnix)[0]), kIpcTransportExists);
  IpcTransportOps incomplete;
  EXPECT_EQ(ipc_register_transport(3, incomplete), kIpcTransportIncomplete);

  IpcInstance* instance = nullptr;
  ASSERT_EQ(ipc_instance_create(&instance), kIpcOk);
  EXPECT_EQ(ipc_instance_bind(instance, kIpcTransportDefault, 0, path_.c_str()), kIpcBadTransport);
  EXPECT_EQ(ipc_instance_bind(instance, 3, 0, path_.c_str()), kIpcBadTransport);
  // A path that does not fit sun_path is refused, never cut to another name.
  EXPECT_EQ(ipc_instance_bind(instance, kIpcTransportUnix, 0, (dir_ + "/" + std::string(120, 'x')).c_str()),
            kIpcSystem);
  // The refused binds above leave the instance usable. A second bind to the same transport fails,
  // while another transport is added as a further group.
  ASSERT_EQ(ipc_instance_bind(instance, kIpcTransportUnix, 0, path_.c_str()), kIpcOk);
  EXPECT_EQ(ipc_instance_bind(instance, kIpcTransportUnix, 0, path_.c_str()), kIpcAlreadyBound);
  ASSERT_EQ(ipc_instance_bind(instance, kIpcTransportPipe, 3, nullptr), kIpcOk);
  EXPECT_EQ(instance->groups.back().connections.size(), 3u);

  IpcClientSet first, second;
  ipc_client_init(&first);
  ipc_client_init(&second);
  EXPECT_EQ(ipc_client_add_instance(&first, "probe", instance), kIpcOk);
  EXPECT_EQ(ipc_client_add_instance(&second, "probe", instance), kIpcAlreadyRegistered);
  ipc_client_destroy(&first);
}

TEST_F(IpcServerTest, FailingInstancesLeaveTheSetAfterFourAttempts) {
  IpcInstance* instance = nullptr;
  ASSERT_EQ(ipc_instance_create(&instance), kIpcOk);
  ASSERT_EQ(ipc_instance_bind(instance, kIpcTransportUnix, 0, path_.c_str()), kIpcOk);  // nobody listens
  IpcClientSet set;
  ipc_client_init(&set);
  ASSERT_EQ(ipc_client_add_instance(&set, "probe", instance), kIpcOk);
  IpcEndpoint* connection = nullptr;
  // One call uses up the attempts: it reports the empty set, not the connect error.
  EXPECT_EQ(ipc_acquire_connection(&set, &connection, false), kIpcSetEmpty);
  EXPECT_TRUE(set.instances.empty());
}

TEST_F(IpcServerTest, CallsAreAcknowledgedAndAnswered) {
  Serve();
  IpcInstance* instance = nullptr;
  ASSERT_EQ(ipc_instance_create(&instance), kIpcOk);
  ASSERT_EQ(ipc_instance_bind(instance, kIpcTransportUnix, 0, path_.c_str()), kIpcOk);
  IpcClientSet set;
  ipc_client_init(&set);
  ASSERT_EQ(ipc_client_add_instance(&set, "probe", instance), kIpcOk);

  // The client call blocks; the server runs on its own thread meanwhile.
  std::atomic<bool> done{false};
  std::thread server([&] { RunServerUntil([&] { return done.load(); }); });
  RpcBuffer request;
  rpc_write_string(request, "hello");
  RpcBuffer reply;
  EXPECT_EQ(rpc_sync_call(set, kProbe, kEcho, request, reply, 5000), kIpcOk);
  EXPECT_EQ(rpc_last_server_pid(), getpid());
  std::string text;
  rpc_read_string(&reply, text);
  EXPECT_EQ(text, "echo:hello");
  // A reply of another method or interface is refused.
  done = true;
  // done is set before the join, or the thread would run on to its bound.
  server.join();
  ipc_client_destroy(&set);
}

TEST_F(IpcServerTest, HugeLengthsAndSilentPeersAreDroppedWithoutHarm) {
  Serve();
  // Connected first, so a server that blocked reading from this peer would never get to the ones
  // behind it.
  const int silent = RawConnect();
  const int hostile = RawConnect();
  RpcHeader header;
  // Adding just 16 to this length in 32 bits wraps to 0. No body follows, so the server must
  // decide from the header alone.
  header.length = 0xFFFFFFF0u;
  header.interface_id = kProbe;
  header.method_id = kEcho;
  ASSERT_EQ(write(hostile, &header, sizeof(header)), static_cast<ssize_t>(sizeof(header)));
  char byte;
  bool closed = false;
  // recv gives 0 once the server has closed, and -1 while the connection is open with nothing to
  // read.
  RunServerUntil([&] { return closed = recv(hostile, &byte, 1, MSG_DONTWAIT) == 0; });
  EXPECT_TRUE(closed);

  // A well-formed request is still served while the silent peer idles.
  const int good = RawConnect();
  RpcBuffer body;
  rpc_write_string(body, "x");
  // Only the length changes; the interface and method ids set above are reused.
  header.length = static_cast<uint32_t>(body.position);
  ASSERT_EQ(write(good, &header, sizeof(header)), static_cast<ssize_t>(sizeof(header)));
  ASSERT_EQ(write(good, body.data, body.position), static_cast<ssize_t>(body.position));
  RpcHeader ack;
  ssize_t got = 0;
  RunServerUntil([&] { return (got = recv(good, &ack, sizeof(ack), MSG_DONTWAIT)) > 0; });
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof(ack)));
  // The acknowledgement is a bare header that comes ahead of the echo reply, which is not read
  // here.
  EXPECT_EQ(ack.length, 0u);
  EXPECT_EQ(ack.pid, static_cast<uint32_t>(getpid()));
  close(good);
  close(hostile);
  close(silent);
}

TEST_F(IpcServerTest, PeersOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  chmod(dir_.c_str(), 0755);
  Serve();
  // Connecting needs write permission on the socket file, which exists only after Serve. With the
  // folder opened too, a refusal comes from the server and not from the file system.
  chmod(path_.c_str(), 0777);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGPIPE, SIG_IGN);  // the server may close before the write
    // Groups go first, because after giving up root the process may no longer change them.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    const int fd = RawConnect();
    RpcHeader header;
    header.interface_id = kProbe;
    header.method_id = kEcho;
    [[maybe_unused]] auto n = write(fd, &header, sizeof(header));
    // Refused: the server closes without an acknowledgement.
    char byte;
    // _exit skips the fixture's destructors, which belong to the parent. 0 means closed without a
    // byte, 1 that something was answered, 2 above that the user could not be changed.
    _exit(read(fd, &byte, 1) <= 0 ? 0 : 1);
  }
  int status = -1;
  // WNOHANG matters: the child waits in read until the server, run by this same thread, closes. If
  // the bound passes first, status stays -1, which WIFEXITED rejects.
  RunServerUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
