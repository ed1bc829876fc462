// State of the engine manager process that its local scan server and the
// scanning children inherit at their fork.
#pragma once

#include <memory>
#include <string>

#include "engine/service/process/new_zum_av_engine.h"

struct ManagerState {
  std::string local_server_path;
  std::string bases_folder;
  bool engine_created = false;
  bool bases_loaded = false;
  bool local_server_started = false;
  std::unique_ptr<NewZumAvEngine> engine;
  // The read end of the pipe whose write end only the daemon holds: it
  // hangs up when the daemon ends, however it ends.
  int daemon_watch_fd = -1;
  // The manager's self-pipe for its stop signal (closed in its children).
  int signal_pipe[2] = {-1, -1};
};

ManagerState& TheManagerState();
