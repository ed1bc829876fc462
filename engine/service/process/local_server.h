// The local scan server: forked by the engine manager, it serves
// "server_local" with one scanning child per connection, each checking
// files with the manager's engine object and loaded bases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/service/rpc/server_local_stubs.h"

// In the manager: 0, or 6 when the server cannot be started; then
// `shortage` is the errno of a shortage that stopped it (else 0).
int StartLocalServer(const std::string& path, int* shortage);
// In the manager: whether a process of the started server's group is left
// and not being ended.
bool LocalServerAlive();
// In the manager: ends the server's process group and removes its socket.
void StopLocalServer();

// The CheckFile handler of a scanning child.
void OnLocalServerCheckFile(const CheckFileRequest& request, CheckFileReply* reply);

// The check flags the engine receives (without the cure rule).
uint32_t MapCheckFlags(uint32_t check_flags);
std::string JoinNames(const std::vector<std::string>& names);
// Copies the checked file under the cure folder before its cure.
bool CopyToCureFolder(const std::string& cure_folder, const std::string& path);
