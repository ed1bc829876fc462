#pragma once
// File steps that survive a crash of the daemon or the machine: whole-file
// writes that reach the disk before they count, folder syncs after names
// change, and a step hook through which a test can stop the process between
// any two of them.
#include <string>
#include <string_view>

#include "common/file_read.h"
#include "common/unique_fd.h"

// Test seam: called with a short step name after every file-system step of a
// queue write, rename or removal. Null (the default) calls nothing.
using QueueStepHook = void (*)(const char* step);
void SetQueueStepHook(QueueStepHook hook);
void QueueStep(const char* step);

// Test seam: called with the path of every file or folder after fsync
// flushed it, so that a test can check which syncs a change makes and in
// what order. Null (the default) calls nothing.
using DurableSyncHook = void (*)(const std::string& path);
void SetDurableSyncHook(DurableSyncHook hook);

// Creates `path` or writes over it (cut to the text's length), writes `text`,
// flushes it with fsync and closes it. False on any failure (errno tells the
// first), after the partial file has been removed. A link at `path` is
// refused, never written through.
bool WriteFileDurably(const std::string& path, std::string_view text);

// Like WriteFileDurably, but only starts the writeback: the caller flushes
// the file (SyncPath) before anything relies on it. Files started this way
// and then flushed one after the other usually share one commit of the file
// system's journal instead of taking one each.
bool WriteFileStarted(const std::string& path, std::string_view text);

// Renames without ever replacing a file already at `to` (errno EEXIST then);
// a file system without the flag gets the same through link and unlink.
bool RenameNoReplace(const std::string& from, const std::string& to);

// fsync of a file or folder that already exists; false when it cannot be
// opened or flushed.
bool SyncPath(const std::string& path);
// The same, and true when there is nothing at path to flush.
bool SyncPathIfPresent(const std::string& path);
