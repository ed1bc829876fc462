// netFTP: FTP to the source server when no proxy is in use: login, "size"
// and "mdtm", and downloads over a passive or an active data connection,
// resumed with "REST". The control connection stays in the URL record for
// the next files (tested with "NOOP") until the URL changes.
//
// Data connections go only to the control connection's peer: a PASV reply's
// address is ignored, and an active-mode listener on the control
// connection's local address takes a connection from the server's address
// alone. Every transfer, also a complete one, ends with an abort.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "updater/transfer/net_transfer.h"

class stdSocket;

class netFTP : public netTransfer {
 public:
  using netTransfer::netTransfer;
  ~netFTP() override = default;

  NetError GetFileInfo(bool infoOnly) override;
  NetError GetFile() override;
  int DoCancel() override;
  // "QUIT" and close of the control connection.
  NetError CloseSession();

 private:
  NetError ftpCheckResponse(std::string* line);
  NetError DoCommand(std::string* line, std::initializer_list<std::string_view> words);
  NetError SendControl(const std::string& text);
  NetError OpenSession();
  NetError StartSession();
  bool IsSessionAlive();
  NetError PreparePassiveData();
  NetError PrepareActiveData(stdSocket* listener);
  NetError AcceptActiveData(stdSocket* listener);
  NetError StartDataTransfer(uint32_t offset);
  NetError AbortDT();
  NetError FinishDataTransfer();
  NetError DownloadLoop();
};
