#pragma once
// The one writer of new data files in the queue. The queue creates the file
// under a fresh name with O_EXCL (an id collision never truncates another
// message's data) and hands it out here; the producer writes it, flushes it,
// and then either commits it (an envelope, or a journal the queue stores,
// names it from then on) or leaves it, and the writer removes it. Nothing
// outside the queue removes a data file: a file not committed goes when its
// writer does, one a crash leaves behind goes at the next recovery (no
// envelope file names it).
//
// The first store of an envelope flushes its data file and the data folder
// itself (shared with the receptions that store at the same time), so a
// producer that stores through that step only closes the file; one whose
// envelope is stored another way flushes it first (Flush).
#include <string>

#include "common/file_writer.h"

class CEnvelope;
class CQueue;

class QueueDataWriter {
 public:
  QueueDataWriter() = default;
  QueueDataWriter(QueueDataWriter&& other) noexcept;
  QueueDataWriter& operator=(QueueDataWriter&& other) noexcept;
  QueueDataWriter(const QueueDataWriter&) = delete;
  QueueDataWriter& operator=(const QueueDataWriter&) = delete;
  // Removes the file unless it was committed.
  ~QueueDataWriter() { Abandon(); }

  // Whether the file was created and is still this writer's. A writer the
  // queue could not create a file for keeps the path it tried (empty when no
  // name could be drawn), for the log line, with errno set.
  bool ok() const { return queue_ != nullptr; }
  // The writer of the file (common/file_writer.h): it keeps the first
  // failure of every write, flush and close made through it.
  FileWriter& file() { return file_; }
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }

  // Writes out what is buffered and fsyncs the file; false, with errno, when
  // that or any write before failed.
  bool Flush();
  // Closes the file; false, with errno, when that or any step before failed
  // (a close that reports a failed writeback too).
  bool Close();
  // The file is the envelope's data from now on: its name goes into the
  // envelope, whose finish removes it.
  void CommitTo(CEnvelope& envelope);
  // The file is named by text the queue stores for the caller (a split's
  // journal): it stays.
  void Commit();
  // Closes the file and removes it now; nothing when it was committed.
  void Abandon();

 private:
  friend class CQueue;
  QueueDataWriter(CQueue* queue, int fd, std::string path, std::string name)
      : queue_(queue), file_(UniqueFd(fd)), path_(std::move(path)), name_(std::move(name)) {}

  CQueue* queue_ = nullptr;
  FileWriter file_;
  std::string path_;
  std::string name_;
};
