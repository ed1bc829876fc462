// netSMB: sources that are folders of the local file system, plain paths
// and "smb://" addresses alike; the URL's base path is read as a local
// path, so a share is reached only where it is mounted.
#pragma once

#include "updater/transfer/net_transfer.h"

class netSMB : public netTransfer {
 public:
  using netTransfer::netTransfer;
  ~netSMB() override = default;

  NetError ComposeRemotePath() override;
  NetError GetFileInfo(bool infoOnly) override;
  // Copies the source in blocks; a source that ends before the size it had
  // is an error, never a success.
  NetError GetFile() override;

 private:
  NetError StatError(int error, bool logged);
};
