// CRcvTask: one accepted connection served by one SMTP server session.
#include "gateway/daemon/rcv_task.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"

namespace {
constexpr unsigned kSessionBuffer = 8192;
constexpr size_t kHostBuffer = 1025;
// A session's thread lives as long as its connection, so one is made for
// nearly every message: a small stack is one the C library keeps for the
// next (a session needs a few dozen KB of it).
constexpr size_t kSessionStack = 512 * 1024;
}  // namespace

// settings_ and socket_ both hold the descriptor: the first is the bare number handed to the
// session, the second owns it and closes it. The stack size is an attribute of thread creation, so
// it is set here.
CRcvTask::CRcvTask(const CSessionSettings& settings)
    : settings_(settings),
      socket_(settings.socket),
      resolver_(std::make_unique<CDynamicResolver>(settings.resolver_name, settings.forward_routes, settings.mx_cache,
                                                   settings.unresolved_cache)) {
  SetStackSize(kSessionStack);
  // The key the per-client limit counts, before the thread runs.
  SetStatus(IpToString(settings.client_address));
}

// The thread runs on this object's members, so it is joined while they still exist; the base
// destructor runs only after they are gone.
CRcvTask::~CRcvTask() { Join(); }

// Called at the start of Run, before Serve. The session gets plain pointers, among them the
// resolver, which this task owns and has to keep alive as long as the session uses it.
void CRcvTask::SetUpSession() {
  session_.SetSocket(settings_.socket);
  session_.SetQueue(settings_.queue);
  session_.SetBufferSize(kSessionBuffer);
  session_.Configure(settings_.message_size_kb, resolver_.get(), settings_.access_rules, settings_.trace_info,
                     settings_.deny_unresolved_sender, settings_.postmaster, settings_.incoming_archive,
                     settings_.session_size_kb, settings_.messages_per_session, settings_.rcpts_per_message);
  session_.SetConfigLock(settings_.config_lock);
  session_.SetMaxHops(settings_.hops);
  session_.SetClientAddress(IpToString(settings_.client_address).c_str());
  session_.SetTimeouts(static_cast<int>(settings_.read_timeout), static_cast<int>(settings_.write_timeout));
  session_.SetHostName(settings_.host_name);
  session_.SetRefuseMode(settings_.refuse_mode);
  // The setting says drop and the session asks keep, hence the negation.
  session_.SetKeepMalformed(!settings_.drop_malformed);
  CTimerManager& timers = session_.Timers();
  // Timers 0, 1, 2 and 5 share the command timeout, 300 by the record's default, while 3 gets 600
  // and 4 gets 1800. Timer 0 is activated last, once its timeout is in place.
  for (int index : {0, 1, 2, 5}) timers.GetTimer(index)->SetTimeout(settings_.command_timeout);
  timers.GetTimer(3)->SetTimeout(settings_.data_initiation_timeout);
  timers.GetTimer(4)->SetTimeout(settings_.data_termination_timeout);
  timers.Activate(0);
}

// Only the result code counts; the name itself is thrown away. NI_NAMEREQD makes the lookup fail
// for an address without a name, where it would otherwise succeed with the address as text. Any
// other lookup error, a temporary one too, also gives false. The address is already in network
// byte order and goes in unconverted.
bool CRcvTask::ClientResolves() const {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = settings_.client_address;
  char host[kHostBuffer];
  return getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host, nullptr, 0,
                     NI_NAMEREQD) == 0;
}

int CRcvTask::Run() {
  SetUpSession();
  const std::string client = session_.ClientAddress();
  TraceMessage(kLogDetail, "- Starting new SMTP session with parameters -----\n");
  TraceMessage(kLogDetail, "remote ip = %s \n", client.c_str());
  TraceMessage(kLogDetail, "local hostname = %s \n", settings_.host_name.c_str());
  TraceMessage(kLogDetail, "local postmaster = %s \n", settings_.postmaster.c_str());
  TraceMessage(kLogDetail, "message size = %lu \n", static_cast<unsigned long>(settings_.message_size_kb));
  TraceMessage(kLogDetail, "session size = %lu \n", static_cast<unsigned long>(settings_.session_size_kb));
  TraceMessage(kLogDetail, "message per session = %lu \n", static_cast<unsigned long>(settings_.messages_per_session));
  TraceMessage(kLogDetail, "rcpt per message = %lu \n", static_cast<unsigned long>(settings_.rcpts_per_message));
  TraceMessage(kLogDetail, "max hops = %lu \n", static_cast<unsigned long>(settings_.hops));
  TraceMessage(kLogDetail, "prepend_received = %lu \n", static_cast<unsigned long>(settings_.trace_info));
  TraceMessage(kLogDetail, "deny_unresolved_mailfrom = %lu \n",
               static_cast<unsigned long>(settings_.deny_unresolved_sender));
  TraceMessage(kLogDetail, "Incoming archieve path = %s \n", settings_.incoming_archive.c_str());
  TraceMessage(kLogDetail, "Drop malformed mail = %lu \n", static_cast<unsigned long>(settings_.drop_malformed));
  TraceMessage(kLogDetail, "-------------------------------------------------\n");
  LogMessage(kLogNotice, kLogChannelSystem, "RECEIVE: Connection accepted for client %s.", client.c_str());
  SetStatus(client);
  SetReady(0);
  // Balanced by the -1 after Serve. A refused client passes both, so it does not upset the current
  // count.
  PostStatEvent(StatId::kIncomingCurrent, 1);
  PostStatEvent(StatId::kIncomingMaximum, 1);

  if (settings_.deny_unresolved_connect && !ClientResolves()) {
    // A refused client still goes through Serve, so the mode has to be set before that call.
    session_.SetRefuseMode(kRefuseByRules);
    PostStatEvent(StatId::kIncomingRefused, 1);
    LogMessage(kLogMessage, kLogChannelSystem, "RECEIVE: Connection for %s prohibited by unresolved connect rule.",
               client.c_str());
  }
  session_.Serve();

  PostStatEvent(StatId::kIncomingCurrent, -1);
  // The status is the key of the per-client limit, so clearing it takes this connection out of
  // that client's count.
  SetStatus("");
  LogMessage(kLogNotice, kLogChannelSystem, "RECEIVE: Connection closed for client %s.", client.c_str());
  shutdown(socket_.get(), SHUT_RDWR);
  // Closed here and not left to the destructor, since the task object can outlive its session.
  socket_.Close();
  return 0;
}

void CRcvTask::Stop() {
  session_.Stop();
  CTask::Stop();
}
