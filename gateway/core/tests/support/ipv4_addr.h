// Addresses the tests make by hand, as the system resolver would give them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "gateway/core/addr.h"

// An IPv4 TCP address; both numbers in network byte order.
inline addr_t MakeIPv4Addr(uint32_t address_network_order, uint16_t port_network_order) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = port_network_order;
  sin.sin_addr.s_addr = address_network_order;
  return addr_t(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sin, sizeof sin);
}
