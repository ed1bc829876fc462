// The socket-system count, raised while the program starts.
#include "updater/transfer/sock_system.h"

#include <atomic>

namespace {

std::atomic<int> sock_system_count{0};

// The socket unit initialises the socket system while the program starts.
struct SockSystemStartup {
  SockSystemStartup() { SockSystem::Raise(); }
  ~SockSystemStartup() { SockSystem::Lower(); }
} sock_system_startup;

}  // namespace

void SockSystem::Raise() { ++sock_system_count; }
void SockSystem::Lower() { --sock_system_count; }
bool SockSystem::Ready() { return sock_system_count.load() > 0; }
