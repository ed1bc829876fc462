// Arbitrary messages through the analyzer's parser callbacks, for three
// groups that pass, remove, cure and replace parts (the groups do not check,
// so nothing is queued; every part is still analysed and written).
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gateway/analysis/mail_analizer.h"
#include "gateway/queue/queue.h"
#include "gateway/analysis/tests/analysis_test_support.h"
#include "gateway/analysis/engine_proxy_facade.h"
#include "common/testing/temp_folder.h"

namespace {
struct Setup {
  Setup() {
    if (folder.empty()) std::abort();
    mkdir((folder + "/queue").c_str(), 0700);
    queue.Open(folder + "/queue");
    CPolicyGroupList groups;
    const int32_t actions[] = {ACTION_PASS, ACTION_REMOVE, ACTION_PLACEHOLDER, ACTION_CURE};
    for (int i = 0; i < 4; ++i) {
      CPolicyGroup group;
      group.Name = "g" + std::to_string(i);
      group.Recipients = {"r" + std::to_string(i) + "@y.test"};
      group.ActionInfected = group.ActionError = group.ActionFiltered = group.ActionDisinfected = actions[i];
      group.IncludeByName = {"*.exe"};
      group.PlaceholderTemplate = "<FOR PART==\"*\">%PARTNAME% %PARTSTATUS%</FOR>%CRLF%";
      groups.push_back(group);
    }
    analyzer.Init(folder, groups, &queue, &proxy, false, "");
  }
  TempFolder scratch;  // first, so that it goes last, after everything working in it
  const std::string& folder = scratch.path();
  CQueue queue;
  ScriptedManager manager;
  CZUMEProxy proxy{&manager, CheckOptions{1, 1, 1}, 10};
  CMailAnalizer analyzer;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  const std::string path = setup.folder + "/message";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  CEnvelope envelope;
  envelope.SetId("fuzz", esChecking);
  for (int i = 0; i < 4; ++i) envelope.AddRecipient("r" + std::to_string(i) + "@y.test", NotifySet(), "");
  std::vector<std::string> checked;
  bool any = false;
  setup.analyzer.Reset();
  setup.analyzer.GroupRecipients("a@x.test", envelope.GetRecipientAddresses(), checked, any, "fuzz");
  setup.analyzer.ProcessGroups(path, checked, envelope);
  TakeLogLines();
  TakeStats();
  return 0;
}
