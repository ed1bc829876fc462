// The IPC transports: plain descriptors, the pipe pair and the Unix stream
// socket.
#include "engine/service/ipc/ipc_transports.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// ---- default transport: descriptor I/O shared by the others -------------

ssize_t ReadFd(int fd, void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
    if (errno == EAGAIN) return -1;  // the caller waits with poll; never spin
  }
}

ssize_t WriteFd(int fd, const void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd, buffer, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, buffer, size);
      if (w >= 0 || (errno != EINTR)) return w;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

int SetFlag(int fd, bool blocking) {
  if (fd < 0) return 0;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags ? 0 : ::fcntl(fd, F_SETFL, wanted);
}

int SetBlocking(IpcEndpoint* endpoint, bool blocking) {
  if (SetFlag(endpoint->read_fd, blocking) != 0 || SetFlag(endpoint->write_fd, blocking) != 0) return kIpcSystem;
  return kIpcOk;
}

int CreatePathAddress(const char* argument, void** out) {
  if (argument == nullptr) {  // a pipe pair needs no address
    *out = nullptr;
    return kIpcOk;
  }
  // A path that does not fit sun_path with its terminator is refused: a cut
  // path would name another file.
  if (std::strlen(argument) >= sizeof(sockaddr_un::sun_path)) {
    errno = ENAMETOOLONG;
    return kIpcSystem;
  }
  char* copy = ::strdup(argument);
  if (copy == nullptr) return kIpcSystem;
  *out = copy;
  return kIpcOk;
}

void FreePathAddress(void* address) { std::free(address); }

int NoOpen(const void*, IpcEndpoint**) { return kIpcTransportIncomplete; }
int NoEndpointOp(IpcEndpoint*) { return kIpcTransportIncomplete; }
void NoClose(IpcEndpoint*) {}

// ---- Unix stream socket -------------------------------------------------

struct UnixRecord {
  int fd = -1;
  bool bound = false;
  const char* address = nullptr;  // shared with the endpoint group
  pid_t owner = 0;                // the first process that accepted on it
};

UnixRecord* Unix(IpcEndpoint* endpoint) { return static_cast<UnixRecord*>(endpoint->priv); }

bool FillAddress(const char* path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (path == nullptr || std::strlen(path) >= sizeof(address.sun_path)) return false;
  std::strcpy(address.sun_path, path);
  return true;
}

int UnixOpen(const void* address, IpcEndpoint** out) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kIpcSystem;
  auto* endpoint = new (std::nothrow) IpcEndpoint;
  auto* record = new (std::nothrow) UnixRecord;
  if (endpoint == nullptr || record == nullptr) {
    delete endpoint;
    delete record;
    ::close(fd);
    return kIpcSystem;
  }
  record->fd = fd;
  record->address = static_cast<const char*>(address);
  endpoint->transport = kIpcTransportUnix;
  endpoint->read_fd = endpoint->write_fd = fd;
  endpoint->priv = record;
  *out = endpoint;
  return kIpcOk;
}

int UnixConnect(IpcEndpoint* endpoint) {
  if (endpoint->state != kIpcStateNew) return kIpcBusy;
  sockaddr_un address;
  if (!FillAddress(Unix(endpoint)->address, address)) return kIpcSystem;
  int rc;
  do {
    rc = ::connect(Unix(endpoint)->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return kIpcSystem;
  endpoint->state = kIpcStateConnected;
  return kIpcOk;
}

int UnixBindListen(IpcEndpoint* endpoint) {
  if (endpoint->state != kIpcStateNew) return kIpcBusy;
  UnixRecord* record = Unix(endpoint);
  sockaddr_un address;
  if (!FillAddress(record->address, address)) return kIpcSystem;
  // bind makes the socket file itself and fails when the name exists, so
  // nothing placed at the path beforehand is ever taken over.
  if (::bind(record->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return kIpcSystem;
  record->bound = true;
  if (::listen(record->fd, 127) != 0) return kIpcSystem;
  endpoint->state = kIpcStateListening;
  return kIpcOk;
}

// Only the daemon's own user (and root) may talk to an engine process.
bool PeerAllowed(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == 0 || credentials.uid == ::geteuid();
}

int UnixAccept(IpcEndpoint* listening, IpcEndpoint** out) {
  *out = nullptr;
  if (listening->state != kIpcStateListening) return kIpcNotListening;
  UnixRecord* record = Unix(listening);
  int fd;
  do {
    fd = ::accept4(record->fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A peer that went away before it was accepted is no failure of ours.
    return errno == ECONNABORTED || errno == EAGAIN ? kIpcOk : kIpcSystem;
  }
  if (record->owner == 0) record->owner = ::getpid();
  if (!PeerAllowed(fd)) {
    ::close(fd);
    return kIpcOk;
  }
  auto* endpoint = new (std::nothrow) IpcEndpoint;
  auto* accepted = new (std::nothrow) UnixRecord;
  if (endpoint == nullptr || accepted == nullptr) {
    delete endpoint;
    delete accepted;
    ::close(fd);
    errno = ENOMEM;
    return kIpcSystem;
  }
  accepted->fd = fd;
  accepted->address = record->address;
  endpoint->transport = kIpcTransportUnix;
  endpoint->state = kIpcStateAccepted;
  endpoint->read_fd = endpoint->write_fd = fd;
  endpoint->priv = accepted;
  *out = endpoint;
  return kIpcOk;
}

void UnixClose(IpcEndpoint* endpoint) {
  UnixRecord* record = Unix(endpoint);
  if (record == nullptr || record->fd < 0) return;
  ::close(record->fd);
  record->fd = -1;
  // Only the process that accepted on the socket removes its file; those
  // that merely inherited it leave it to that process.
  if (record->bound && record->owner == ::getpid() && record->address != nullptr) ::unlink(record->address);
  endpoint->read_fd = endpoint->write_fd = -1;
}

void UnixFree(IpcEndpoint* endpoint) {
  UnixClose(endpoint);
  delete Unix(endpoint);
  delete endpoint;
}

// ---- pipe pair ----------------------------------------------------------

struct PipeRecord {
  int fds[4] = {-1, -1, -1, -1};  // pipe A read, write; pipe B read, write
};

PipeRecord* Pipes(IpcEndpoint* endpoint) { return static_cast<PipeRecord*>(endpoint->priv); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int PipeOpen(const void*, IpcEndpoint** out) {
  auto* record = new (std::nothrow) PipeRecord;
  auto* endpoint = new (std::nothrow) IpcEndpoint;
  if (record == nullptr || endpoint == nullptr || ::pipe2(record->fds, O_CLOEXEC) != 0) {
    delete record;
    delete endpoint;
    return kIpcSystem;
  }
  if (::pipe2(record->fds + 2, O_CLOEXEC) != 0) {
    CloseFd(record->fds[0]);
    CloseFd(record->fds[1]);
    delete record;
    delete endpoint;
    return kIpcSystem;
  }
  endpoint->transport = kIpcTransportPipe;
  endpoint->priv = record;
  *out = endpoint;
  return kIpcOk;
}

int PipeSide(IpcEndpoint* endpoint, int read_index, int write_index, int state) {
  if (endpoint->state != kIpcStateNew) return kIpcBusy;
  PipeRecord* record = Pipes(endpoint);
  for (int i = 0; i < 4; ++i) {
    if (i != read_index && i != write_index) CloseFd(record->fds[i]);
  }
  endpoint->read_fd = record->fds[read_index];
  endpoint->write_fd = record->fds[write_index];
  endpoint->state = state;
  return kIpcOk;
}

int PipeConnect(IpcEndpoint* endpoint) { return PipeSide(endpoint, 0, 3, kIpcStateConnected); }
int PipeBind(IpcEndpoint* endpoint) { return PipeSide(endpoint, 2, 1, kIpcStateListening); }

void PipeClose(IpcEndpoint* endpoint) {
  for (int& fd : Pipes(endpoint)->fds) CloseFd(fd);
  endpoint->read_fd = endpoint->write_fd = -1;
}

void PipeFree(IpcEndpoint* endpoint) {
  PipeClose(endpoint);
  delete Pipes(endpoint);
  delete endpoint;
}

}  // namespace

namespace {

// A table with the connection operations of one transport; the others are
// left empty for the registry to take from the transport before it.
IpcTransportOps ConnectionOps(int (*open)(const void*, IpcEndpoint**), int (*connect)(IpcEndpoint*),
                              int (*bind_listen)(IpcEndpoint*), int (*accept)(IpcEndpoint*, IpcEndpoint**),
                              void (*close)(IpcEndpoint*), void (*free)(IpcEndpoint*)) {
  IpcTransportOps ops;
  ops.open = open;
  ops.connect = connect;
  ops.bind_listen = bind_listen;
  ops.accept = accept;
  ops.close = close;
  ops.free = free;
  return ops;
}

}  // namespace

const IpcTransportOps& ipc_default_transport() {
  static const IpcTransportOps ops = [] {
    IpcTransportOps o = ConnectionOps(NoOpen, NoEndpointOp, NoEndpointOp, nullptr, NoClose, NoClose);
    o.create_address = CreatePathAddress;
    o.free_address = FreePathAddress;
    o.read = ReadFd;
    o.write = WriteFd;
    o.set_blocking = SetBlocking;
    return o;
  }();
  return ops;
}

const IpcTransportOps& ipc_pipe_transport() {
  static const IpcTransportOps ops = ConnectionOps(PipeOpen, PipeConnect, PipeBind, nullptr, PipeClose, PipeFree);
  return ops;
}

const IpcTransportOps& ipc_unix_transport() {
  static const IpcTransportOps ops =
      ConnectionOps(UnixOpen, UnixConnect, UnixBindListen, UnixAccept, UnixClose, UnixFree);
  return ops;
}
