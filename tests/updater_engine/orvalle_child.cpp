// OrvalleMain in a test's child process.
#include "tests/updater_engine/orvalle_child.h"

#include <unistd.h>

#include <cstdio>

#include "updater/frontend/orvalle_main.h"
#include "updater/frontend/unix_updater.h"
#include "updater/frontend/updater_config.h"
#include "updater/model/tests/model_test_util.h"

void ExitWithOrvalleMain(const std::vector<std::string>& args, const std::string& productList) {
  std::vector<char*> argv{const_cast<char*>("orvalle")};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  // The closing null is what main's argv has; it is not counted, so args {"-p", "1234"} give four
  // entries and an argc of 3.
  argv.push_back(nullptr);
  // getopt keeps its place in globals that a forked child inherits; 0 makes glibc start its scan
  // afresh.
  optind = 0;
  OrvalleSetup setup;
  setup.productListPath = productList;
  setup.engine = MakeUnixEngine;
  const int code = OrvalleMain(static_cast<int>(argv.size()) - 1, argv.data(), setup);
  // What the process's end would remove.
  // A run that made no folder (its temporary folder was refused) has none.
  if (!Configuration().OwnTempDir.empty()) {
    RemoveDirRecursive(Configuration().OwnTempDir);
    ::rmdir(Configuration().OwnTempDir.c_str());
  }
  // _exit flushes no stdio buffers and runs no exit handlers or static destructors, so output
  // still buffered would be lost without this.
  std::fflush(nullptr);
  ::_exit(code);
}

void WriteOfflineSitesList(const std::string& bases, int port) {
  // The file name is appended as is, so bases must end with a slash.
  WriteSigned(bases + "updcfg.xml",
              "<?xml version=\"1.0\"?>\n<UpdaterSettingsSection>\n"
              "<UpdateFileDescription Filename=\"master.xml\" RelativeSrvPath=\"index\" LocalPath=\"%BaseFolder%\"/>\n"
              "<sites_list>\n<site url=\"http://127.0.0.1:" +
                  std::to_string(port) + "/\"/>\n</sites_list>\n</UpdaterSettingsSection>\n");
}
