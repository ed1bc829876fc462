#pragma once
// Statistics sinks: where the per-message statistics lines go (the key
// AVStatistics). A path beginning with "/" is a file each line is appended
// to; "host:port" is a TCP peer that gets each line on a connection of its
// own. Statistics never stop mail: every failure loses that one line
// silently. A sink is made, used and deleted per envelope by one thread.
#include <memory>
#include <string>

#include "gateway/core/stat_record.h"

class CStatWriter {
 public:
  virtual ~CStatWriter() = default;
  virtual void Open() = 0;
  virtual void Write(const CStatRecord& record) = 0;
  virtual void Close() = 0;
};

class CFileStatWriter : public CStatWriter {
 public:
  CFileStatWriter(std::string path, int mode) : path_(std::move(path)), mode_(mode) {}
  void Open() override {}
  // One append of the whole line (lines of several writers never mix).
  void Write(const CStatRecord& record) override;
  void Close() override {}

 private:
  std::string path_;
  int mode_;
};

class CSocketStatWriter : public CStatWriter {
 public:
  CSocketStatWriter(std::string host, std::string port, int connect_timeout, int send_timeout)
      : host_(std::move(host)),
        port_(std::move(port)),
        connect_timeout_(connect_timeout),
        send_timeout_(send_timeout) {}
  void Open() override {}
  // Connects, sends the line and closes; no step waits longer than its
  // time-out (the close does not linger beyond the send time-out either).
  void Write(const CStatRecord& record) override;
  void Close() override {}

 private:
  std::string host_;
  std::string port_;
  int connect_timeout_;
  int send_timeout_;
};

// None for an empty value; a file sink (mode 0640) for a value that starts
// with "/"; a socket sink (1-second time-outs) for "host:port"; none for a
// value without ":" or with an empty port.
std::unique_ptr<CStatWriter> CreateStatWriter(const std::string& value);

using StatWriterHolder = std::unique_ptr<CStatWriter>;
void OpenStatWriter(StatWriterHolder& holder, std::unique_ptr<CStatWriter> sink);
void WriteStatRecord(StatWriterHolder& holder, const CStatRecord& record);
void CloseStatWriter(StatWriterHolder& holder);

// A connected stream socket within seconds, or -1: the name lookup (whose
// answer is kept for the next connections; LookUpStreamAddress) and the
// connection together take no longer. Only the first address of the lookup
// is tried.
int ConnectWithTimeout(const std::string& host, const std::string& port, int seconds);
// Sends every byte, each wait bounded by seconds; false on error or time-out.
bool SendWithTimeout(int fd, const char* data, size_t length, int seconds);
