// A base set opened with the engine's own loader in a child process of its
// own, bounded in time, as the daemon's engine process will open it.
#pragma once

#include <functional>
#include <string>

struct SetLoadResult {
  bool loaded = false;
  std::string why;         // when not loaded: what the loader said, or how the child ended
  bool cancelled = false;  // the run was asked to end meanwhile: the child was killed
};

// Loads the set in folder (its "zeb.set" and the files it names) in a forked
// child that makes its temporary files in tempFolder and is killed, with all
// it started, after wallSeconds (its processor time is bounded alike), or
// as soon as cancelled (asked a few times a second) answers true. A child
// that cannot be started, or that ends in any way but by a load that
// succeeded, is a set that does not load. The child holds no descriptor of
// the caller's (a run lock) and dies with the caller; it is in a process
// group of its own once both hold.
SetLoadResult LoadSetInChild(const std::string& folder, const std::string& tempFolder, unsigned wallSeconds,
                             const std::function<bool()>& cancelled);
