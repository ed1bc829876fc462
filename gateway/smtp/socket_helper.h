#pragma once
// Buffered, line-oriented socket input and output under every SMTP
// conversation of the daemon. Every wait is bounded; every socket failure or
// time-out becomes one of the SMTP exceptions, whose text is a reply line
// ("421 ..." or "500 ...") ready for a client or a delivery record.
//
// The helper never owns or closes its descriptors: their owner does.
#include <atomic>
#include <cstdint>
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
  // place of the line end (an LF with any CRs before it). CRs inside the
  // line are kept, every one of them. Throws ESMTP500_1 past 1000 characters, ESMTP500_2
  // on a NUL byte, ESMTPTimeout past the read time-out, EProtoBreak when
  // aborted and ESockErr on socket failures.
  //
  // A bad line (ESMTP500_1, ESMTP500_2) costs only itself: the input behind
  // it stays buffered, and the next call first drops the rest of the bad line
  // up to its line end. Pipelined commands, or the end of message data that
  // came in the same segment, are then still read.
  std::string ReadLine(bool keep_crlf) { return ReadLineBefore(keep_crlf, 0); }
  // As ReadLine, and the whole line must arrive before deadline_ms
  // (NowMonotonicMs; 0 for none), else ESMTPTimeout "421 Answer timeout.":
  // a peer that trickles bytes cannot stretch a step past its time-out.
  std::string ReadLineBefore(bool keep_crlf, int64_t deadline_ms);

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
  bool LastLineEndedBare() const { return m_end_crs == 0; }
  // True when that line end was exactly one CR and the LF: a run of CRs
  // reads as one line end too, but is not the CR LF that ends message data.
  bool LastLineEndedCRLF() const { return m_end_crs == 1; }
  // The CRs right before that LF. Those before the last one were bare: a
  // reader that takes a CR alone for a line end sees as many empty lines.
  unsigned LastLineEndCRs() const { return m_end_crs; }
  // True when the line returned last came right after a bare-LF line end,
  // also when that end belonged to a bad line that was dropped.
  bool LastLineStartedAfterBare() const { return m_start_bare; }

 protected:
  // The receive slice after which IsAborted and the read deadline are looked
  // at. 5 seconds in service; tests shorten it.
  void SetReadSliceMs(int ms) { m_slice_ms = ms; }

 private:
  int RecvWithTimeoutMs(char* buffer, int size, int timeout_ms);
  // Scans the buffered bytes into line; true when a line end was consumed.
  bool ScanBuffered(std::string& line, bool keep_crlf);
  // Drops the bytes scanned so far and, when the bad line's end has not been
  // read yet, the rest of that line on the next read.
  void RefuseLine(unsigned scanned, bool line_ended);
  void DiscardInput() {
    m_input_offset = 0;
    m_cr_run = 0;
    m_skip_line = false;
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
  unsigned m_cr_run = 0;      // CRs consumed right before the current byte
  unsigned m_end_crs = 1;     // CRs right before the last LF consumed
  bool m_start_bare = false;  // the current line began after a bare LF
  bool m_skip_line = false;   // the rest of a refused line is still to come
};
