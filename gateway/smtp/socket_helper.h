#pragma once
// Buffered, line-oriented socket input and output under every SMTP
// conversation of the daemon. Every wait is bounded; every socket failure or
// time-out becomes one of the SMTP exceptions, whose text is a reply line
// ("421 ..." or "500 ...") ready for a client or a delivery record.
//
// The helper never owns or closes its descriptors: their owner does.
#include <atomic>
#include <memory>
#include <string>

class CSocketHelper {
 public:
  CSocketHelper() = default;
  virtual ~CSocketHelper() = default;
  CSocketHelper(const CSocketHelper&) = delete;
  CSocketHelper& operator=(const CSocketHelper&) = delete;

  // Both directions on one descriptor (server side).
  void SetSocket(int fd) { m_read_fd = m_write_fd = fd; }
  // Separate descriptors (SMTP client).
  void SetSockets(int read_fd, int write_fd) {
    m_read_fd = read_fd;
    m_write_fd = write_fd;
  }
  int GetSocket() const { return m_read_fd; }
  int GetWriteSocket() const { return m_write_fd; }

  void SetTimeouts(int read_seconds, int write_seconds) {
    m_read_timeout = read_seconds;
    m_write_timeout = write_seconds;
  }

  // Replaces the input buffer by a zeroed one of that size (0: no change).
  // Buffered input is dropped. False when it cannot be allocated.
  bool SetBufferSize(unsigned size);

  void SetHostName(std::string name) { m_host_name = std::move(name); }
  std::string GetHostName() const { return m_host_name; }

  // Asks the conversation to end: the next read ends within one receive slice.
  // May be called from another thread.
  void Stop() { m_stop.store(true, std::memory_order_relaxed); }
  // Subclasses add their own reasons to end the conversation.
  virtual bool IsAborted() { return m_stop.load(std::memory_order_relaxed); }

  // One receive of at most size bytes within seconds; returns at least 1.
  int RecvWithTimeout(char* buffer, int size, int seconds);

  // The next input line, without its line end; keep_crlf appends CR LF in
  // place of the line end. Throws ESMTP500_1 past 1000 characters, ESMTP500_2
  // on a NUL byte, ESMTPTimeout past the read time-out, EProtoBreak when
  // aborted and ESockErr on socket failures.
  std::string ReadLine(bool keep_crlf);

  // Sends every byte within the time-out of each wait, or throws.
  void SendBuffer(const char* data, unsigned length, int seconds);
  // seconds 0 means the write time-out. True, or an exception.
  bool Send(const std::string& text, int seconds = 0);
  bool SendText(const char* text, int seconds = 0);

  // Number of bytes received and not yet returned as lines.
  unsigned BufferedBytes() const { return m_input_offset; }
  // True when the line ReadLine returned last was ended by an LF without a
  // CR right before it (the CR may have come in an earlier segment). Both
  // ends read alike; the end of message data must tell them apart.
  bool LastLineEndedBare() const { return m_bare_lf; }

 protected:
  // The receive slice after which IsAborted and the read deadline are looked
  // at. 5 seconds in service; tests shorten it.
  void SetReadSliceMs(int ms) { m_slice_ms = ms; }

 private:
  int RecvWithTimeoutMs(char* buffer, int size, int timeout_ms);
  // Scans the buffered bytes into line; true when a line end was consumed.
  bool ScanBuffered(std::string& line, bool keep_crlf);
  void DiscardInput() {
    m_input_offset = 0;
    m_last_was_cr = false;
  }

  int m_read_fd = 0;
  int m_write_fd = 0;
  int m_write_timeout = 1;
  int m_read_timeout = 120;
  unsigned m_input_size = 0;
  unsigned m_input_offset = 0;
  std::unique_ptr<char[]> m_input;
  std::string m_host_name;
  std::atomic<bool> m_stop{false};
  int m_slice_ms = 5000;
  bool m_last_was_cr = false;  // the byte consumed last was a CR
  bool m_bare_lf = false;
};
