// Name lookups on threads of their own, with the answers kept per host and
// port for the callers that come after.
#include "gateway/core/bounded_lookup.h"

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "gateway/core/clock.h"

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// getaddrinfo for a stream socket; the first answer only.
bool Resolve(const std::string& host, const std::string& port, int flags, StreamAddress& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) return false;
  std::unique_ptr<addrinfo, AddrInfoFree> owned(list);
  if (list->ai_addrlen > sizeof found.address) return false;
  found.family = list->ai_family;
  found.socket_type = list->ai_socktype;
  std::memcpy(&found.address, list->ai_addr, list->ai_addrlen);
  found.length = list->ai_addrlen;
  return true;
}

// The answer for one host and port.
struct Answer {
  bool known = false;    // a lookup has ended
  bool found = false;    // and it gave an address
  bool running = false;  // a lookup runs now
  time_t at = 0;         // when the last lookup ended
  StreamAddress address;
};

// The answers and the one lock over them. Never destroyed: a lookup thread
// may still end after the process began to exit.
struct Answers {
  std::mutex lock;
  std::condition_variable ended;
  std::map<std::string, Answer> by_target;
};

Answers& TheAnswers() {
  static Answers* answers = new Answers;
  return *answers;
}

void RunLookup(const std::string& host, const std::string& port, const std::string& key) {
  StreamAddress address;
  const bool found = Resolve(host, port, 0, address);
  Answers& answers = TheAnswers();
  std::lock_guard guard(answers.lock);
  Answer& answer = answers.by_target[key];
  answer.known = true;
  answer.found = found;
  answer.running = false;
  answer.at = NowTime();
  if (found) answer.address = address;
  answers.ended.notify_all();
}

bool Fresh(const Answer& answer) {
  const int lifetime = answer.found ? kLookupLifetimeSeconds : kFailedLookupLifetimeSeconds;
  return answer.known && NowTime() - answer.at < lifetime;
}

}  // namespace

bool LookUpStreamAddress(const std::string& host, const std::string& port, int wait_ms, StreamAddress& found) {
  if (Resolve(host, port, AI_NUMERICHOST, found)) return true;
  const std::string key = host + '\n' + port;
  Answers& answers = TheAnswers();
  std::unique_lock guard(answers.lock);
  Answer& answer = answers.by_target[key];
  if (!Fresh(answer) && !answer.running) {
    answer.running = true;
    try {
      std::thread(RunLookup, host, port, key).detach();
    } catch (...) {
      answer.running = false;
      return false;
    }
  }
  // An older answer serves while the new lookup runs; without one, the
  // caller waits for the lookup as long as it may.
  if (!answer.known) {
    answers.ended.wait_for(guard, std::chrono::milliseconds(wait_ms), [&answer] { return answer.known; });
  }
  if (!answer.found) return false;
  found = answer.address;
  return true;
}
