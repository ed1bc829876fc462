// UrlInfo: retiring sockets and the authority text of requests.
#include "updater/transfer/url_info.h"

void UrlInfo::Retire(std::unique_ptr<stdSocket>& socket) {
  if (!socket) return;
  socket->Close();
  retired.push_back(std::move(socket));
}

std::string UrlInfo::Authority(uint16_t default_port) const {
  if (port == 0 || port == default_port) return host;
  return host + ":" + std::to_string(port);
}
