#pragma once
// addr_t: one resolved socket address (family, socket type and protocol as
// getaddrinfo returns them, plus an owned copy of the address bytes). The
// value type of the address caches and the resolver's result record.
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

struct addr_t {
  int32_t family = 0;
  int32_t socktype = 0;
  int32_t protocol = 0;

  addr_t() = default;
  addr_t(int32_t family, int32_t socktype, int32_t protocol, const void* address, uint32_t length);
  explicit addr_t(const addrinfo& info);

  addr_t(const addr_t& other);
  addr_t& operator=(const addr_t& other);
  addr_t(addr_t&& other) noexcept;
  addr_t& operator=(addr_t&& other) noexcept;
  ~addr_t() = default;

  // The buffer always has at least 16 readable bytes when it is set.
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(address_.get()); }
  uint32_t length() const { return length_; }
  bool has_address() const { return address_ && length_ != 0; }
  void SetAddress(const void* address, uint32_t length);

 private:
  std::unique_ptr<uint8_t[]> address_;
  uint32_t length_ = 0;
};

// The caches' ordering: records without address bytes first; then the 4
// bytes at offset 4, then the 2 bytes at offset 2, each read as a number in
// the machine's byte order (for IPv4: address, then port). Nothing else of
// the record takes part.
bool operator<(const addr_t& a, const addr_t& b);

// The address in the usual text form ("192.0.2.1", IPv6 in its short form),
// without the port; empty when there are no address bytes or the family is
// neither IPv4 nor IPv6.
std::string AddressText(const addr_t& address);
