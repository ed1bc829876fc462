// Downloads one file by URL through the network module, as the update
// engine does, and prints the rate in MB/s. Used by transfer_download.sh.
#include <chrono>
#include <cstdio>
#include <string>

#include "updater/transfer/net_api.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL FILE LOCAL_FOLDER\n", argv[0]);
    return 2;
  }
  if (NetInit(nullptr) != kNetOk || NetSetLocalPath(argv[3]) != kNetOk || NetSetURL(argv[1], false) != kNetOk ||
      NetSetIdentity("orvalle-bench") != kNetOk) {
    std::fprintf(stderr, "network module set-up failed\n");
    return 1;
  }
  NetFileRequest request;
  request.path = argv[2];
  const auto start = std::chrono::steady_clock::now();
  NetError result = NetGetFileInfo(&request, false);
  if (result == kNetOk) result = NetGetFile(&request);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  NetDeinit();
  if (result != kNetOk) {
    std::fprintf(stderr, "download failed: %u\n", result);
    return 1;
  }
  std::printf("%.1f\n", request.size / 1e6 / took.count());
  return 0;
}
