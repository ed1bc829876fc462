// QueueDataWriter: a new data file's writes, flush, commit or removal.
#include "gateway/queue/queue_data_writer.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "gateway/queue/envelope.h"
#include "gateway/queue/queue.h"

QueueDataWriter::QueueDataWriter(QueueDataWriter&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)),
      file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)) {}

QueueDataWriter& QueueDataWriter::operator=(QueueDataWriter&& other) noexcept {
  if (this != &other) {
    Abandon();
    queue_ = std::exchange(other.queue_, nullptr);
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
  }
  return *this;
}

// The errno of a failed step is the first failure the file met.
bool QueueDataWriter::Flush() {
  if (file_.Sync()) return true;
  errno = file_.Error();
  return false;
}

bool QueueDataWriter::Close() {
  if (file_.Close()) return true;
  errno = file_.Error();
  return false;
}

void QueueDataWriter::CommitTo(CEnvelope& envelope) {
  envelope.SetDataFile(name_);
  Commit();
}

void QueueDataWriter::Commit() { queue_ = nullptr; }

void QueueDataWriter::Abandon() {
  // The caller may still report the errno of the step that failed.
  const int error = errno;
  file_ = FileWriter();
  if (queue_) std::exchange(queue_, nullptr)->AbandonDataFile(path_);
  errno = error;
}
