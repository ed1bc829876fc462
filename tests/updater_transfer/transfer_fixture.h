// The network module set up as the update engine uses it, with a private
// folder for the served files and one for the downloads.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "tests/updater_transfer/peers.h"
#include "updater/model/tests/recording_log.h"
#include "updater/transfer/net_api.h"
#include "updater/transfer/tests/scripted_callbacks.h"

// A fixed past time for served files, so times compare exactly.
inline constexpr time_t kServedTime = 1700000000;

class NetModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(www_);
    std::filesystem::create_directories(out_);
    ASSERT_EQ(NetInit(&log_), kNetOk);
    ASSERT_EQ(NetSetProgressObject(&callbacks_), kNetOk);
    ASSERT_EQ(NetSetTimeout(10), kNetOk);
  }
  void TearDown() override {
    NetDeinit();
    // The module's own account of a failure, last lines first to matter.
    if (HasFailure()) {
      const size_t from = log_.lines.size() > 80 ? log_.lines.size() - 80 : 0;
      for (size_t i = from; i < log_.lines.size(); ++i) {
        std::cerr << log_.lines[i].unit << ": " << log_.lines[i].text << "\n";
      }
    }
  }

  // Puts a file into the served folder and gives its bytes.
  std::string Publish(const std::string& name, size_t size, unsigned seed = 1) {
    const std::string path = www_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string bytes = PatternBytes(size, seed);
    WriteText(path, bytes);
    SetFileTime(path, kServedTime);
    return bytes;
  }
  std::string Local(const std::string& name) const { return ReadText(out_ + "/" + name); }
  std::string LocalPath(const std::string& name) const { return out_ + "/" + name; }

  // The engine's sequence for one file: folder, URL, identity, the info
  // query, then the download. The first failure is the result.
  NetError Fetch(const std::string& url, const std::string& path, bool active = false, NetFileRequest* out = nullptr) {
    NetError result = NetSetLocalPath(out_.c_str());
    if (result == kNetOk) result = NetSetURL(url.c_str(), active);
    if (result == kNetOk) result = NetSetIdentity("orvalle-test");
    NetFileRequest request;
    request.path = path.c_str();
    if (result == kNetOk) result = NetGetFileInfo(&request, false);
    if (result == kNetOk) result = NetGetFile(&request);
    if (out != nullptr) *out = request;
    return result;
  }

  // An HTTP proxy on 127.0.0.1, with credentials for it when a user is given.
  NetError UseProxy(int port, const char* user = nullptr, const char* password = nullptr) {
    NetProxyInfo proxy;
    proxy.address = proxy_address_;
    proxy.port = static_cast<uint16_t>(port);
    NetError result = NetSetProxy(&proxy);
    if (result != kNetOk || user == nullptr) return result;
    return SetCredentials(user, password);
  }
  NetError SetCredentials(const char* user, const char* password) {
    proxy_user_ = user;
    proxy_password_ = password;
    NetAuthInfo auth;
    auth.user = proxy_user_.data();
    auth.password = proxy_password_.data();
    return NetSetAuthInfo(&auth);
  }

  // Cancels every question once this many bytes have been reported.
  void CancelAfter(long bytes) {
    callbacks_.StartProgress(1u << 30);
    callbacks_.answer_after_bytes = bytes;
    callbacks_.late_answer = kDownloadCancel;
  }

  PeerFolder folder_;
  std::string www_ = folder_ / "www";
  std::string out_ = folder_ / "out";
  RecordingLog log_;
  ScriptedCallbacks callbacks_;
  char proxy_address_[10] = "127.0.0.1";
  std::string proxy_user_;
  std::string proxy_password_;
};

inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}
