// addr_t's owned copy of a socket address and its field readers.
#include "gateway/core/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "gateway/core/strings.h"

namespace {
// Stores a socket address as a private byte copy. Construction from raw parts, copying and
// SetAddress itself allocate at least this many bytes, while moves hand the buffer over and leave
// the source without an address. The ordering depends on this minimum, since it reads up to offset
// 8 whatever length was given.
constexpr uint32_t kMinimumBuffer = 16;

// Copies the bytes out because a field's alignment is not assumed. The caller must have checked
// has_address().
template <typename T>
T ReadAt(const addr_t& a, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(a.address()) + offset, sizeof value);
  return value;
}
}  // namespace

addr_t::addr_t(int32_t family, int32_t socktype, int32_t protocol, const void* address, uint32_t length)
    : family(family), socktype(socktype), protocol(protocol) {
  SetAddress(address, length);
}

addr_t::addr_t(const addrinfo& info)
    : addr_t(info.ai_family, info.ai_socktype, info.ai_protocol, info.ai_addr, info.ai_addrlen) {}

void addr_t::SetAddress(const void* address, uint32_t length) {
  if (!address || length == 0) {
    address_.reset();
    length_ = 0;
    return;
  }
  address_ = std::make_unique<uint8_t[]>(std::max(length, kMinimumBuffer));  // zero-filled
  std::memcpy(address_.get(), address, length);
  // Keeps the given length, not the padded size.
  length_ = length;
}

addr_t::addr_t(const addr_t& other) : family(other.family), socktype(other.socktype), protocol(other.protocol) {
  SetAddress(other.address_.get(), other.length_);
}

addr_t& addr_t::operator=(const addr_t& other) {
  // SetAddress releases the old buffer before copying, so self-assignment would read freed memory.
  if (this == &other) return *this;
  family = other.family;
  socktype = other.socktype;
  protocol = other.protocol;
  SetAddress(other.address_.get(), other.length_);
  return *this;
}

addr_t::addr_t(addr_t&& other) noexcept
    : family(other.family),
      socktype(other.socktype),
      protocol(other.protocol),
      address_(std::move(other.address_)),
      length_(other.length_) {
  other.length_ = 0;
}

addr_t& addr_t::operator=(addr_t&& other) noexcept {
  family = other.family;
  socktype = other.socktype;
  protocol = other.protocol;
  address_ = std::move(other.address_);
  length_ = other.length_;
  // Moving a unique_ptr onto itself keeps its buffer, so the length must stay too.
  if (this != &other) other.length_ = 0;
  return *this;
}

bool operator<(const addr_t& a, const addr_t& b) {
  // Two records without an address are equivalent, as a strict ordering requires.
  if (!a.has_address() || !b.has_address()) return !a.has_address() && b.has_address();
  const auto a4 = ReadAt<uint32_t>(a, 4), b4 = ReadAt<uint32_t>(b, 4);
  if (a4 != b4) return a4 < b4;
  return ReadAt<uint16_t>(a, 2) < ReadAt<uint16_t>(b, 2);
}

std::string AddressText(const addr_t& address) {
  if (!address.has_address()) return std::string();
  if (address.family == AF_INET) {
    return IpToString(reinterpret_cast<const sockaddr_in*>(address.address())->sin_addr.s_addr);
  }
  char text[INET6_ADDRSTRLEN] = {};
  // A shorter IPv6 record yields the empty text instead of a read past its bytes.
  if (address.family == AF_INET6 && address.length() >= sizeof(sockaddr_in6)) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address.address())->sin6_addr, text, sizeof text);
  }
  return text;
}
