// orvalle's front end and engine run in a test's child process the way the
// program runs them: OrvalleMain with the test's product list, then the end
// of the process; and the sites list its offline runs read.
#pragma once

#include <string>
#include <vector>

// In the child: OrvalleMain with args (after the program's name) and the
// product list; then the run's own temporary folder goes, as the process's
// end would remove it, and the process ends with the exit code.
[[noreturn]] void ExitWithOrvalleMain(const std::vector<std::string>& args, const std::string& productList);

// Writes the sites list of the bases folder (updcfg.xml, signed with the
// test key) naming one site on 127.0.0.1:port, where nothing listens: a run
// from it is offline.
void WriteOfflineSitesList(const std::string& bases, int port);
