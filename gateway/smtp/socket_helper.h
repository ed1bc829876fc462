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

  // Both directions on one descriptor (server side). A new connection
  // starts with a reader of its own: nothing of the last one's input, and
  // nothing of how its last line ended, is carried over.
  void SetSocket(int fd) { SetSockets(fd, fd); }
  // Separate descriptors (SMTP client), as SetSocket.
  void SetSockets(int read_fd, int write_fd) {
    read_fd_ = read_fd;
    write_fd_ = write_fd;
    ResetReader();
  }
  int GetSocket() const { return read_fd_; }
  int GetWriteSocket() const { return write_fd_; }

  void SetTimeouts(int read_seconds, int write_seconds) {
    read_timeout_ = read_seconds;
    write_timeout_ = write_seconds;
  }

  // Replaces the input buffer by a zeroed one of that size (0: no change).
  // Buffered input is dropped, and the reader starts as on a new connection.
  // False when it cannot be allocated.
  bool SetBufferSize(unsigned size);

  void SetHostName(std::string name) { host_name_ = std::move(name); }
  std::string GetHostName() const { return host_name_; }

  // Asks the conversation to end: the next read ends within one receive slice.
  // May be called from another thread.
  void Stop() { stop_.store(true, std::memory_order_relaxed); }
  // Subclasses add their own reasons to end the conversation.
  virtual bool IsAborted() { return stop_.load(std::memory_order_relaxed); }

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
  std::string ReadLineBefore(bool keep_crlf, int64_t deadline_ms) {
    return ReadLineUntil(keep_crlf, deadline_ms, true);
  }
  // As ReadLineBefore, with deadline_ms (not 0) alone bounding the wait:
  // the read time-out does not apply. For a reply whose step time-out is
  // the whole wait a peer may take, longer than any one line may take
  // elsewhere (the reply to the final dot: a content filter at the next
  // hop may take minutes to answer, and a message whose wait is cut short
  // is sent again at every attempt).
  std::string ReadLineWithin(bool keep_crlf, int64_t deadline_ms) {
    return ReadLineUntil(keep_crlf, deadline_ms, false);
  }

  // Sends every byte within the time-out of each wait, or throws.
  void SendBuffer(const char* data, unsigned length, int seconds);
  // seconds 0 means the write time-out. True, or an exception.
  bool Send(const std::string& text, int seconds = 0);
  bool SendText(const char* text, int seconds = 0);

  // NowMonotonicMs of the last receive or send that moved at least one byte
  // (0: none yet). May be read from another thread.
  int64_t LastProgressMs() const { return progress_ms_.load(std::memory_order_relaxed); }

  // Number of bytes received and not yet returned as lines.
  unsigned BufferedBytes() const { return input_offset_ - input_start_; }
  // True when the line ReadLine returned last was ended by an LF without a
  // CR right before it (the CR may have come in an earlier segment). Both
  // ends read alike; the end of message data must tell them apart.
  bool LastLineEndedBare() const { return end_crs_ == 0; }
  // True when that line end was exactly one CR and the LF: a run of CRs
  // reads as one line end too, but is not the CR LF that ends message data.
  bool LastLineEndedCRLF() const { return end_crs_ == 1; }
  // True when the line returned last came right after a bare-LF line end,
  // also when that end belonged to a bad line that was dropped.
  bool LastLineStartedAfterBare() const { return start_bare_; }

 protected:
  // The receive slice after which IsAborted and the read deadline are looked
  // at. 5 seconds in service; tests shorten it.
  void SetReadSliceMs(int ms) { slice_ms_ = ms; }

 private:
  int RecvWithTimeoutMs(char* buffer, int size, int timeout_ms);
  // ReadLineBefore, and with read_timeout false ReadLineWithin.
  std::string ReadLineUntil(bool keep_crlf, int64_t deadline_ms, bool read_timeout);
  // Scans the buffered bytes into line; true when a line end was consumed.
  bool ScanBuffered(std::string& line, bool keep_crlf);
  // Drops the bytes scanned so far and, when the bad line's end has not been
  // read yet, the rest of that line on the next read.
  void RefuseLine(unsigned scanned, bool line_ended);
  // The bytes before `scanned` are taken.
  void ConsumeTo(unsigned scanned);
  void DiscardInput() {
    input_start_ = input_offset_ = 0;
    cr_run_ = 0;
    skip_line_ = false;
  }
  // DiscardInput, and the line ends of the last line are forgotten too: the
  // state of a reader that has read nothing yet.
  void ResetReader() {
    DiscardInput();
    end_crs_ = 1;
    start_bare_ = false;
  }

  int read_fd_ = 0;
  int write_fd_ = 0;
  int write_timeout_ = 1;
  int read_timeout_ = 120;
  unsigned input_size_ = 0;
  unsigned input_start_ = 0;   // the first byte not yet taken
  unsigned input_offset_ = 0;  // the end of the bytes received
  std::unique_ptr<char[]> input_;
  std::string host_name_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> progress_ms_{0};
  int slice_ms_ = 5000;
  unsigned cr_run_ = 0;      // CRs consumed right before the current byte
  unsigned end_crs_ = 1;     // CRs right before the last LF consumed
  bool start_bare_ = false;  // the current line began after a bare LF
  bool skip_line_ = false;   // the rest of a refused line is still to come
};
