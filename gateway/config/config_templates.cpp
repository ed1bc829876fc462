// The check of every template a configuration names before a reload takes
// the configuration.
#include "gateway/config/config_templates.h"

#include <utility>

#include "gateway/config/interceptor_config.h"
#include "template/check.h"

namespace {

// The check's verdict on one template text, in tplverify's words; empty
// when it passes.
std::string ErrorOf(const std::string& text) {
  std::string message = vorn::template_error(text);
  // The log line that carries it ends with its own full stop.
  if (!message.empty() && message.back() == '.') message.pop_back();
  return message;
}

}  // namespace

std::string TemplateError(const CSMTPInterceptorConfig& config) {
  for (const CPolicyGroup& group : config.Groups) {
    const std::pair<const char*, const std::string*> templates[] = {
        {"NotifyAdminTemplate", &group.NotifyAdminTemplate},
        {"NotifySenderTemplate", &group.NotifySenderTemplate},
        {"NotifyRecipientTemplate", &group.NotifyRecipientTemplate},
        {"PlaceholderTemplate", &group.PlaceholderTemplate}};
    for (const auto& [key, text] : templates) {
      const std::string error = ErrorOf(*text);
      if (!error.empty()) return std::string("template ") + key + " of group \"" + group.Name + "\": " + error;
    }
  }
  const std::string error = ErrorOf(config.DSNTemplate);
  return error.empty() ? error : "template DSNTemplate: " + error;
}
