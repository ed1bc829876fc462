// CListenManager: the listening sockets, the admission of each connection,
// and the 421 for those refused.
#include "gateway/daemon/listen_manager.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "gateway/daemon/data_component.h"
#include "gateway/daemon/descriptor_budget.h"
#include "gateway/daemon/exit_codes.h"
#include "gateway/daemon/privileged_helper.h"
#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"

namespace {
constexpr int kAcceptPassMs = 1000;
constexpr int kRefuseSendSeconds = 1;
// How long the listener waits for a descriptor when none was left even to
// refuse a connection.
constexpr int kNoDescriptorPauseMs = 100;

void CloseConnection(int socket) {
  shutdown(socket, SHUT_RDWR);
  close(socket);
}
}  // namespace

CListenManager::CListenManager(CDataComponent* component)
    : CManagerTask(component),
      null_(open("/dev/null", O_RDONLY | O_CLOEXEC)),
      reserve_(open("/dev/null", O_RDONLY | O_CLOEXEC)) {
  sockets_.SetBinder(BindListenSocket);
}

CListenManager::~CListenManager() {
  Join();
  TraceMessage(kLogMessage, "Listen thread destroy\n");
}

int CListenManager::Run() {
  while (!WaitStop(0)) {
    std::vector<pollfd> entries;
    if (!sockets_.FillPollSet(entries)) {
      LogMessage(kLogError, kLogChannelSystem, "%s", "RECEIVE: Cannot find listening socket.");
      TraceMessage(kLogDetail, "No listen socket found, stopping LISTEN_THREAD.\n");
      SetReady(kExitListen);
      break;
    }
    const int ready = poll(entries.data(), entries.size(), kAcceptPassMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      LogMessage(kLogError, kLogChannelSystem, "RECEIVE: errno=%d.", errno);
      TraceMessage(kLogDetail, "Error in select, stopping LISTEN_THREAD.\n");
      SetReady(kExitListen);
      break;
    }
    bool stop = false;
    for (const pollfd& entry : entries) {
      // A settings change reopens the sockets: the rest of this pass is void.
      const unsigned applied = applied_;
      if ((stop = WaitStop(0)) || applied != applied_) break;
      if (entry.revents & POLLIN) AcceptOne(entry.fd);
    }
    pool_.CollectFinished();
    no_descriptor_log_.Tick();
    // A connection that could be neither taken nor refused stays in the
    // backlog and keeps its socket readable: wait a moment for a descriptor
    // instead of polling it again at once.
    if (std::exchange(out_of_descriptors_, false) && !stop) stop = WaitStop(kNoDescriptorPauseMs);
    if (stop) break;
  }
  sockets_.CloseAll();
  pool_.StopAll();
  return 0;
}

void CListenManager::AcceptOne(int listening) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int socket = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (socket < 0 && (errno == EMFILE || errno == ENFILE)) return RefuseWithoutDescriptor(listening, errno);
  if (socket < 0) return;
  if (peer.sin_addr.s_addr == 0 || length == 0) {
    LogMessage(kLogError, kLogChannelSystem, "%s", "RECEIVE: Cannot accept, dropping connection.");
    TraceMessage(kLogDetail, "Error in accept, dropping connection.\n");
    CloseConnection(socket);
    return;
  }
  if (Admit(peer.sin_addr.s_addr, socket)) {
    LogMessage(kLogDebug, kLogChannelSystem, "%s", "RECEIVE: Connection accepted, based on rules.");
  } else {
    LogMessage(kLogNotice, kLogChannelSystem, "%s", "RECEIVE: Connection closed, based on rules.");
    CloseConnection(socket);
  }
}

// The descriptor held in reserve is given up for the one connection: it is
// answered 421 and closed, rather than left waiting for a greeting. The
// connection's descriptor then becomes the reserve again in one step (a
// copy of /dev/null put in its place), so that no other thread can take the
// freed number between the close and a new open.
void CListenManager::RefuseWithoutDescriptor(int listening, int error) {
  reserve_.reset();
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int socket = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (socket >= 0) {
    Refuse(socket, IpToString(peer.sin_addr.s_addr));
    shutdown(socket, SHUT_RDWR);
    if (null_.ok() && dup3(null_.get(), socket, O_CLOEXEC) >= 0) {
      reserve_.reset(socket);
    } else {
      CloseConnection(socket);
    }
  }
  if (!reserve_.ok()) reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  out_of_descriptors_ = socket < 0 || !reserve_.ok();
  // The run's count names what ran out, and its limit.
  const std::string what = "RECEIVE: No descriptor left for a new connection (" + DescriptorShortageText(error) + ")";
  no_descriptor_log_.Failed(what, what + ": answered 421.");
}

ListenAddressList CListenManager::OpenAll(const ListenAddressList& addresses) {
  ListenAddressList opened;
  for (const ListenAddress& address : addresses) {
    const std::string text = IpToString(address.sin_addr.s_addr) + ":" + std::to_string(ntohs(address.sin_port));
    if (sockets_.Holds(address)) {
      // Kept as it is: no client waiting in its backlog is reset, and
      // nothing is bound again.
      if (!ListsAddress(opened, address)) opened.push_back(address);
      TraceMessage(kLogDetail, "listen = %s (kept)\n", text.c_str());
    } else if (sockets_.OpenListenSocket(address)) {
      TraceMessage(kLogDetail, "listen = %s\n", text.c_str());
      LogMessage(kLogMessage, kLogChannelSystem, "RECEIVE: Listening on %s started.", text.c_str());
      opened.push_back(address);
    } else {
      const int error = errno;
      TraceMessage(kLogDetail, "(!) Pass but not listen at: %s\n", text.c_str());
      LogMessage(kLogError, kLogChannelSystem, "RECEIVE: Cannot listen on %s: %s.", text.c_str(),
                 ErrnoText(error).c_str());
    }
  }
  return opened;
}

bool CListenManager::OpenSockets(CSMTPInterceptorConfig& config) {
  ListenAddressList addresses = config.ListenOn;
  if (!ExpandListenAddresses(addresses)) {
    TraceMessage(kLogDetail, "%s", "Cannot find requested bind interfaces.\n");
    LogMessage(kLogDebug, kLogChannelSystem, "%s", "RECEIVE: Cannot bind to requested interfaces.");
    return false;
  }
  ListenAddressList opened = OpenAll(addresses);
  if (opened.empty()) {
    TraceMessage(kLogDetail, "%s", "No one listener has been created.\n");
    LogMessage(kLogAlways, kLogChannelSystem, "%s", "RECEIVE: No listener has been created.");
    return false;
  }
  // Only addresses no longer wanted close, once the new ones are open.
  sockets_.KeepOnly(opened);
  config.ListenOn = std::move(opened);
  return true;
}

void CListenManager::ApplySettings() {
  CDataComponent& component = *GetDataComponent();
  ConfigGuard config(component);
  TraceMessage(kLogDetail, "- Listen Manager reload parameters -----\n");
  ++applied_;
  if (!OpenSockets(*config)) {
    // New settings none of whose addresses can be opened leave the sockets
    // in use as they are, so that the sessions go on while the component
    // puts the old settings back. At the start there are none: the next
    // pass ends the thread with error 55.
    if (sockets_.Count() != 0) SetReady(kExitListen);
    return;
  }
  access_rules_.LoadRules(config->Rule);
  deny_unresolved_ = config->DenyUnresolvedConnect;
  TraceMessage(kLogDetail, "deny_unresolved_connection = %lu\n", static_cast<unsigned long>(deny_unresolved_));
  const SessionLimits limits = EffectiveSessionLimits(static_cast<uint32_t>(config->IncomingSessions),
                                                      static_cast<uint32_t>(config->OutgoingSessions));
  pool_.SetSize(limits.incoming);
  TraceMessage(kLogDetail, "maximum session = %lu\n", static_cast<unsigned long>(limits.incoming));
  per_address_limit_ = static_cast<uint32_t>(config->MaximalIncomingSessionsPerIP);
  TraceMessage(kLogDetail, "maximum session per ip= %lu\n", static_cast<unsigned long>(per_address_limit_));
  TraceMessage(kLogDetail, "----------------------------------------\n");
  SetReady(0);
}

bool CListenManager::Admit(uint32_t client_address, int socket) {
  CDataComponent& component = *GetDataComponent();
  PostStatEvent(StatId::kIncomingTotal, 1);
  {
    ConfigGuard config(component);
    host_name_ = config->Hostname;
  }
  const std::string client = IpToString(client_address);
  int refuse_mode = 0;
  bool allowed;
  {
    // The rules are read under the component lock, like every relay check.
    ConfigGuard config(component);
    allowed = access_rules_.CheckConnection(client_address);
  }
  if (!allowed) {
    refuse_mode = kRefuseByRules;
    PostStatEvent(StatId::kIncomingRefused, 1);
    PostStatEvent(StatId::kIncomingRefusedForRelaying, 1);
    LogMessage(kLogMessage, kLogChannelSystem, "RECEIVE: Connection for %s prohibited by access rules.",
               client.c_str());
  }
  if (pool_.CountByKey(client) >= per_address_limit_) {
    Refuse(socket, client);
    PostStatEvent(StatId::kIncomingRefusedForPerIpLimit, 1);
    LogMessage(kLogMessage, kLogChannelSystem, "RECEIVE: Too many connections: %s, connection closed.", client.c_str());
    return false;
  }
  if (pool_.CountAlive() >= pool_.GetSize()) {
    Refuse(socket, client);
    PostStatEvent(StatId::kIncomingRefusedForLimit, 1);
    LogMessage(kLogMessage, kLogChannelSystem, "RECEIVE: Too many connections, service unavailable: %s.",
               client.c_str());
    return false;
  }
  CSessionSettings record;
  {
    ConfigGuard config(component);
    record.client_address = client_address;
    record.socket = socket;
    record.host_name = config->Hostname;
    record.message_size_kb = static_cast<uint32_t>(config->MaximalIncomingMessageSize);
    record.session_size_kb = static_cast<uint32_t>(config->MaximalIncomingSessionSize);
    record.messages_per_session = static_cast<uint32_t>(config->MaximalIncomingMessagesPerSession);
    record.rcpts_per_message = static_cast<uint32_t>(config->MaximalIncomingRcptsPerMessage);
    record.hops = static_cast<uint32_t>(config->MaximalIncomingHops);
    record.trace_info = config->PrependReceived;
    record.deny_unresolved_sender = config->DenyUnresolvedMailfrom;
    record.postmaster = config->Postmaster;
    record.incoming_archive = config->IncomingArchivePath;
    record.queue = component.GetQueue();
    record.access_rules = &access_rules_;
    record.config_lock = &component.SessionConfigLock();
    record.mx_cache = component.GetMXCache();
    record.unresolved_cache = component.GetUnresolvedCache();
    record.forward_routes = config->ForwardRoute;
    record.read_timeout = static_cast<uint32_t>(config->ReadTimeout);
    record.write_timeout = static_cast<uint32_t>(config->WriteTimeout);
    record.command_timeout = static_cast<uint32_t>(config->ReceivingCommandTimeout);
    record.data_initiation_timeout = static_cast<uint32_t>(config->ReceivingDataInitiationTimeout);
    record.data_termination_timeout = static_cast<uint32_t>(config->ReceivingDataTerminationTimeout);
    record.drop_malformed = config->DropMalformedMail;
    record.refuse_mode = refuse_mode;
    record.deny_unresolved_connect = deny_unresolved_;
  }
  bool added = false;
  try {
    // The session does not have to start first: it carries the client's key
    // from construction, so the next connection is admitted against it.
    added = pool_.AddStartedTask(record);
  } catch (...) {
    added = false;
  }
  // A task was made for the connection: it owns the socket even when it
  // could not be started (it has closed it then).
  if (!added) LogMessage(kLogError, kLogChannelSystem, "RECEIVE: Cannot start a session for %s.", client.c_str());
  return true;
}

void CListenManager::Refuse(int socket, const std::string& client) {
  const std::string reply =
      "421 4.3.1 " + host_name_ + " ESMTP 421 Service not available, closing transmission channel";
  refusal_.SetSocket(socket);
  try {
    refusal_.Send(reply + "\r\n", kRefuseSendSeconds);
  } catch (...) {
    // The client is gone; it is closed all the same.
  }
  // The line the refused sessions log, with the reply the client got.
  LogMessage(kLogMessage, kLogChannelSystem, "RECEIVE: Refused, client [%s]: %s", client.c_str(), reply.c_str());
  PostStatEvent(StatId::kIncomingRefused, 1);
}
