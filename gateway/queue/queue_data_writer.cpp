#include "gateway/queue/queue_data_writer.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "gateway/queue/envelope.h"
#include "gateway/queue/queue.h"

QueueDataWriter::QueueDataWriter(QueueDataWriter&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)),
      fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)) {}

QueueDataWriter& QueueDataWriter::operator=(QueueDataWriter&& other) noexcept {
  if (this != &other) {
    Abandon();
    queue_ = std::exchange(other.queue_, nullptr);
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
  }
  return *this;
}

FILE* QueueDataWriter::OpenStream() {
  FILE* stream = fdopen(fd_.get(), "wb");
  if (stream) fd_.release();
  return stream;
}

bool QueueDataWriter::Flush() { return fsync(fd_.get()) == 0; }

void QueueDataWriter::CommitTo(CEnvelope& envelope) {
  envelope.SetDataFile(name_);
  Commit();
}

void QueueDataWriter::Commit() { queue_ = nullptr; }

void QueueDataWriter::Abandon() {
  // The caller may still report the errno of the step that failed.
  const int error = errno;
  fd_.reset();
  if (queue_) std::exchange(queue_, nullptr)->AbandonDataFile(path_);
  errno = error;
}
