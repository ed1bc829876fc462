#pragma once
// The templates a configuration names, checked as tplverify checks them: a
// reload refuses a configuration whose template the daemon would fail to
// expand, before the configuration replaces the one in force.
#include <string>

class CSMTPInterceptorConfig;

// Why the first template of the configuration that the check refuses is
// refused: its key and group and the error ("template NotifyAdminTemplate of
// group "policy": ..., line 3"); empty when every template passes. The
// templates of each group (the policy first) are checked, then DSNTemplate.
std::string TemplateError(const CSMTPInterceptorConfig& config);
