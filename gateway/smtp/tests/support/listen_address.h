// Listen addresses the tests make by hand.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "gateway/smtp/listen_sockets.h"

// A listen address of an address and a port, both in host order.
inline ListenAddress MakeListenAddress(uint32_t address_host_order, uint16_t port_host_order) {
  ListenAddress a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_host_order);
  a.sin_addr.s_addr = htonl(address_host_order);
  return a;
}
