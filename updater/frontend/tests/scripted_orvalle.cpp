// orvalle with a scripted engine: the real front end, whose engine follows
// the script named by ORVALLE_SCRIPT and records what it did in the file
// named by ORVALLE_TRACE. The product list is ORVALLE_PRODUCT_LIST, or the
// one ORVALLE_PRODUCT_LIST_BESIDE names relative to the program's folder.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "updater/frontend/console_callbacks.h"
#include "updater/frontend/orvalle_main.h"
#include "updater/frontend/product_list.h"
#include "updater/frontend/unix_journal.h"
#include "updater/transfer/callback_interface.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void Trace(const std::string& line) { std::ofstream(Env("ORVALLE_TRACE"), std::ios::app) << line << "\n"; }

// Script lines:
//   result N                 the run's result
//   message TYPE CODE [TEXT] a message to the console callbacks
//   request CODE             a question; the answer goes to the trace
//   error CODE [OBJECT]      an "UPD_Error" journal event
//   event NAME               a journal event without parameters
//   component MS             applies a component for MS milliseconds,
//                            asking "cancel operation?" every 10 ms; a
//                            cancel undoes it
//   throw                    the run throws
class ScriptedEngine : public UpdateEngine {
 public:
  ScriptedEngine(const STRING& productId, Log* log) : productId_(productId), log_(log), journal_(productId, log) {}
  ~ScriptedEngine() override {
    Message exiting(kMessageStageStart, 40);
    callbacks_.OnMessage(&exiting);
  }

  int RunUpdate(bool) override { return Run("update"); }
  int RunRollback() override { return Run("rollback"); }
  std::unique_ptr<SignatureVerifier> CreateSignatureVerifier() override {
    return std::make_unique<SignatureVerifier>(log_);
  }

 private:
  int Run(const char* kind) {
    Trace(std::string("run ") + kind + " " + productId_.ToStdString());
    std::ifstream script(Env("ORVALLE_SCRIPT"));
    int result = 0;
    std::string line;
    while (std::getline(script, line)) {
      std::istringstream words(line);
      std::string verb;
      words >> verb;
      if (verb == "result") {
        words >> result;
      } else if (verb == "message") {
        int type = 0, code = 0;
        std::string text;
        words >> type >> code;
        std::getline(words >> std::ws, text);
        Message message(type, code, text);
        callbacks_.OnMessage(&message);
      } else if (verb == "request") {
        int code = 0;
        words >> code;
        Trace("answer " + std::to_string(code) + " " + std::to_string(callbacks_.OnRequest(code)));
      } else if (verb == "error") {
        int code = 0;
        std::string object;
        words >> code >> object;
        if (object.empty()) {
          journal_.PublishInt("UPD_Error", "Body", code);
        } else {
          journal_.PublishIntString("UPD_Error", "Body", code, "Filename", object);
        }
      } else if (verb == "event") {
        std::string name;
        words >> name;
        journal_.PublishEvent(name);
      } else if (verb == "component") {
        int ms = 0;
        words >> ms;
        Trace("component started");
        for (int waited = 0; waited < ms; waited += 10) {
          if (callbacks_.OnRequest(kRequestCancelOperation) != 0) {
            Trace("component rolled back");
            return 19;
          }
          ::usleep(10000);
        }
        Trace("component finished");
      } else if (verb == "throw") {
        throw 1;
      }
    }
    return result;
  }

  STRING productId_;
  Log* log_;
  Unix_Journal journal_;
  MyCallbacks callbacks_;
};

}  // namespace

int main(int argc, char** argv) {
  OrvalleSetup setup;
  setup.productListPath = Env("ORVALLE_PRODUCT_LIST");
  // A list beside the program, as the installed orvalle takes it.
  if (const std::string beside = Env("ORVALLE_PRODUCT_LIST_BESIDE"); !beside.empty())
    setup.productListPath = DefaultProductListPath(beside, &setup.productListRefused);
  setup.engine = [](const STRING& productId, Log* log) { return std::make_unique<ScriptedEngine>(productId, log); };
  return OrvalleMain(argc, argv, setup);
}
