// The configuration's sections and keys with their rules and defaults, and
// the checks across keys that a load makes.
#include "gateway/config/interceptor_config.h"

#include <strings.h>

#include <functional>
#include <utility>

#include "gateway/config/firewall.h"
#include "gateway/core/retry_schedule.h"
#include "gateway/core/strings.h"

namespace {

// Holds the configuration as a table of sections and keys, and fills the object's fields through
// it. BuildSchema makes one rule per key, with a closure that validates and stores the value;
// SetDefaults, OnKey and Check then walk the same table, so a new key needs a field and one entry.
// During a load OnSection and OnKey arrive in file order, and FinishSection commits a policy or
// group section when the next header or Check ends it. Check must come last, as it closes the
// final section and then looks for required keys that did not occur.
constexpr const char* kGroupPrefix = "vestra.group:";
constexpr size_t kGroupPrefixLength = 13;

}  // namespace

// The schema: one rule per key (how its value is checked and stored, its
// default, its given flag) and one per section.
struct CSMTPInterceptorConfig::KeyRule {
  KeyRule(std::string name_, std::function<void(const std::string&)> apply_, std::function<void()> reset_ = {})
      : name(std::move(name_)), apply(std::move(apply_)), reset(std::move(reset_)) {}

  std::string name;
  // Validates and stores in one step. The closure holds references to fields of the object that
  // built the schema, so a copied rule would still write to that object.
  std::function<void(const std::string&)> apply;
  std::function<void()> reset;  // gives the default; empty when there is none
  bool* given = nullptr;
  bool required = false;

  KeyRule& Given(bool& flag) {
    given = &flag;
    return *this;
  }
  KeyRule& Required(bool& flag) {
    // Goes through Given so that a required key has a flag: Check reads *given without a null
    // test.
    required = true;
    return Given(flag);
  }
};

struct CSMTPInterceptorConfig::SectionRule {
  std::string name;      // canonical spelling, used in "not defined key" texts
  bool group = false;    // matches "vestra.group:<anything>"
  bool lenient = false;  // unknown keys are skipped without a message
  std::vector<KeyRule> keys;
};

const char* const CSMTPInterceptorConfig::kRuleMasks =
    "*allow*from*.*.*.*/*.*.*.*to*;*allow*from*.*.*.*/*to*;*allow*from*.*.*.*to*;"
    "*allow*from*any*to*;*deny*from*.*.*.*/*.*.*.*to*;*deny*from*.*.*.*/*to*;"
    "*deny*from*.*.*.*to*;*deny*from*any*to*";

bool IsGroupSectionName(const std::string& name) {
  // The 13 characters of the prefix are enough: a header with nothing after the colon counts as a
  // group too.
  return name.size() >= kGroupPrefixLength && strncasecmp(name.c_str(), kGroupPrefix, kGroupPrefixLength) == 0;
}

bool IsPolicySectionName(const std::string& name) { return EqualsNoCase(name, "vestra.policy"); }

CSMTPInterceptorConfig::CSMTPInterceptorConfig() {
  // The schema comes first, since SetDefaults walks it and would find nothing in an empty table.
  BuildSchema();
  SetDefaults();
}

// Defined here because destroying the vector of SectionRule needs the complete type, which the
// header only declares.
CSMTPInterceptorConfig::~CSMTPInterceptorConfig() = default;

void CSMTPInterceptorConfig::BuildSchema() {
  using K = KeyRule;
  // The field is captured by reference and the default by value, because the closures run after
  // BuildSchema has returned. The field must therefore be a member and not a local variable.
  auto boolean = [this](const char* name, bool& field, bool def) {
    return K{name, [this, &field](const std::string& v) { field = ValidateBool(v); }, [&field, def] { field = def; }};
  };
  auto integer = [this](const char* name, int32_t& field, const char* rule, int32_t def) {
    return K{name, [this, &field, rule](const std::string& v) { field = ValidateInt(v, rule); },
             [&field, def] { field = def; }};
  };
  auto text = [this](const char* name, std::string& field, const char* def = nullptr) {
    K key{name, [this, &field](const std::string& v) { field = ValidateMask(v, {}); }, {}};
    // Tests the pointer, not the text: "" gives AVStatistics an empty default, while no argument
    // leaves the key without a reset.
    if (def) key.reset = [&field, def] { field = def; };
    return key;
  };
  // Each occurrence adds an entry, where a text key keeps only the last one. There is no reset, so
  // SetDefaults leaves the entries in place and a second load into the same object would add to
  // them.
  auto text_list = [this](const char* name, std::vector<std::string>& field) {
    return K{name, [this, &field](const std::string& v) { field.push_back(ValidateMask(v, {})); }};
  };
  auto directory = [this](const char* name, std::string& field) {
    return K{name, [this, &field](const std::string& v) { field = ValidateDirectory(v); }};
  };
  auto file_text = [this](const char* name, std::string& field) {
    return K{name, [this, &field](const std::string& v) { field = ReadFileValue(v); }};
  };
  auto address = [this](const char* name, std::string& field) {
    return K{name, [this, &field](const std::string& v) { field = ValidateAddress(v); }};
  };

  // The order of the entries is the order in which Check reports missing keys. The two flags after
  // each name are group and lenient.
  sections_.clear();
  sections_.push_back({"vestra.ave",
                       false,
                       false,
                       {boolean("UseSkanter", UseSkanter, true), boolean("ScanMailBases", ScanMailBases, true),
                        boolean("ScanArchives", ScanArchives, true), boolean("Cure", Cure, false),
                        integer("ScanTimeout", ScanTimeout, "range 0 3600", 180)}});
  sections_.push_back({"vestra.access",
                       false,
                       false,
                       {K{"Rule", [this](const std::string& v) { CheckRuleValue(v); }},
                        boolean("DenyUnresolvedMailfrom", DenyUnresolvedMailfrom, false),
                        boolean("DenyUnresolvedConnect", DenyUnresolvedConnect, false)}});
  sections_.push_back({"locale",
                       false,
                       true,
                       {text("DateFormat", DateFormat, "%d-%m-%Y"), text("TimeFormat", TimeFormat, "%H:%M:%S")}});
  sections_.push_back({"path", false, true, {text("BasesPath", BasesPath).Required(BasesPathGiven)}});
  sections_.push_back(
      {"vestra.path",
       false,
       false,
       {directory("ControlPath", ControlPath).Required(ControlPathGiven),
        directory("QueuePath", QueuePath).Required(QueuePathGiven),
        directory("OutgoingArchivePath", OutgoingArchivePath), directory("IncomingArchivePath", IncomingArchivePath)}});
  // All group sections share this one rule and the one GroupSectionKeys, so a group must be
  // committed before the keys of the next section arrive; OnSection sees to that through
  // FinishSection.
  sections_.push_back({kGroupPrefix, true, false, PolicyKeys(GroupSectionKeys, true)});
  sections_.push_back(
      {"vestra.limits",
       false,
       false,
       {integer("MaximalOutgoingSessionsPerHost", MaximalOutgoingSessionsPerHost, "range 1 1024", 4),
        integer("MaximalIncomingMessageSize", MaximalIncomingMessageSize, "range 64 204800", 10240),
        integer("MaximalIncomingSessionsPerIP", MaximalIncomingSessionsPerIP, "range 1 1024", 4),
        integer("MaximalIncomingSessionSize", MaximalIncomingSessionSize, "range 64 2048000", 102400),
        integer("MaximalIncomingHops", MaximalIncomingHops, "range 1 100", 20),
        integer("OutgoingSessions", OutgoingSessions, "range 1 1024", 20),
        integer("MaximalIncomingRcptsPerMessage", MaximalIncomingRcptsPerMessage, "range 1 1024", 100),
        integer("MaximalIncomingMessagesPerSession", MaximalIncomingMessagesPerSession, "range 1 1024", 20),
        integer("IncomingSessions", IncomingSessions, "range 1 1024", 100),
        integer("AntiviralSessions", AntiviralSessions, "range 1 1024", 10)}});
  sections_.push_back({"vestra.policy", false, false, PolicyKeys(PolicySectionKeys, false)});
  sections_.push_back(
      {"vestra.options",
       false,
       false,
       {boolean("DSNEntireMessage", DSNEntireMessage, false),
        file_text("DSNTemplate", DSNTemplate).Required(DSNTemplateGiven), text("AVStatistics", AVStatistics, ""),
        boolean("DropMalformedMail", DropMalformedMail, false), boolean("DSNOnRelaying", DSNOnRelaying, false),
        integer("LogLevel", LogLevel, "range 0 9", 4), text("LogFilename", LogFilename, "syslog"),
        text("StatFilename", StatFilename, "/var/db/zum/5.0/vestra/stat/vestra.stat"),
        boolean("PrependReceived", PrependReceived, true),
        text("SkanterDBFilename", SkanterDBFilename, "/var/db/zum/5.0/vestra/skanter/vestra.sfdb")}});
  // ListenOn has no flag, so Check does not report its absence; each occurrence appends one
  // address.
  sections_.push_back({"vestra.network",
                       false,
                       false,
                       {text_list("ProtectedDomains", ProtectedDomains).Required(ProtectedDomainsGiven),
                        text("Hostname", Hostname).Required(HostnameGiven),
                        K{"ListenOn", [this](const std::string& v) { ListenOn.push_back(ValidateHostPort(v)); }},
                        address("Postmaster", Postmaster).Required(PostmasterGiven)}});
  sections_.push_back(
      {"vestra.timeouts",
       false,
       false,
       {integer("SendingRcptTimeout", SendingRcptTimeout, "range 1 1200", 300),
        integer("MXCacheRefreshPeriod", MXCacheRefreshPeriod, "range 60 64800", 1200),
        integer("SendingHelloTimeout", SendingHelloTimeout, "range 1 1200", 300),
        integer("ReceivingCommandTimeout", ReceivingCommandTimeout, "range 1 1200", 300),
        integer("ReceivingDataInitiationTimeout", ReceivingDataInitiationTimeout, "range 1 2400", 600),
        integer("SendingQuitTimeout", SendingQuitTimeout, "range 1 1200", 300),
        integer("MinimalBackoffTime", MinimalBackoffTime, "range 60 64800", RetrySchedule::kDefaultMinimalBackoff),
        integer("ReadTimeout", ReadTimeout, "range 1 1200", 120),
        integer("SendingMailTimeout", SendingMailTimeout, "range 1 1200", 300),
        integer("SendingDataInitiationTimeout", SendingDataInitiationTimeout, "range 1 2400", 600),
        integer("SendingDataTerminationTimeout", SendingDataTerminationTimeout, "range 1 7200", 1800),
        integer("ReceivingDataTerminationTimeout", ReceivingDataTerminationTimeout, "range 1 7200", 1800),
        integer("WriteTimeout", WriteTimeout, "range 1 1200", 120),
        integer("UnreachableCacheRefreshPeriod", UnreachableCacheRefreshPeriod, "range 60 64800", 1200),
        integer("UnresolvedCacheRefreshPeriod", UnresolvedCacheRefreshPeriod, "range 60 64800", 1200),
        integer("MaximalQueueLifetime", MaximalQueueLifetime, "range 1 14", RetrySchedule::kDefaultQueueLifetimeDays),
        integer("SendingInitialTimeout", SendingInitialTimeout, "range 1 1200", 300),
        integer("MaximalBackoffTime", MaximalBackoffTime, "range 60 64800", RetrySchedule::kDefaultMaximalBackoff)}});
  sections_.push_back({"vestra.forward", false, false, {text_list("ForwardRoute", ForwardRoute)}});
}

std::vector<CSMTPInterceptorConfig::KeyRule> CSMTPInterceptorConfig::PolicyKeys(CPolicySectionValues& k,
                                                                                bool group_section) {
  using K = KeyRule;
  // A required key of the policy section; in a group section only its flag counts.
  auto flagged = [group_section](K key, bool& given) {
    // key is this lambda's own copy, and Given and Required return a reference to it. The move
    // saves a copy, and the deduced return type is a value, so nothing refers to the parameter
    // afterwards.
    return group_section ? std::move(key.Given(given)) : std::move(key.Required(given));
  };
  auto text = [this, &flagged](const char* name, CGivenValue<std::string>& field) {
    // flagged is needed only while the table is built, but the inner closure stays in the schema,
    // so k must live as long as this object and not be a temporary.
    return flagged(K{name, [this, &field](const std::string& v) { field.value = ValidateMask(v, {}); }}, field.given);
  };
  auto list = [this](const char* name, CGivenValue<std::vector<std::string>>& field) {
    K key{name, [this, &field](const std::string& v) { field.value.push_back(ValidateMask(v, {})); }};
    // Given in both kinds of section: mask lists are optional even in the policy section.
    return std::move(key.Given(field.given));
  };
  auto address = [this, &flagged](const char* name, CGivenValue<std::string>& field) {
    return flagged(K{name, [this, &field](const std::string& v) { field.value = ValidateAddress(v); }}, field.given);
  };
  auto file_text = [this, &flagged](const char* name, CGivenValue<std::string>& field) {
    return flagged(K{name, [this, &field](const std::string& v) { field.value = ReadFileValue(v); }}, field.given);
  };
  auto directory = [this, &flagged](const char* name, CGivenValue<std::string>& field) {
    return flagged(K{name, [this, &field](const std::string& v) { field.value = ValidateDirectory(v); }}, field.given);
  };

  // Field order of the section: also the order of the "not defined key" errors.
  std::vector<K> keys;
  // The policy section gets 24 keys, 4 of them lists, so an empty one makes Check report 20
  // undefined keys. A group section adds Recipients and Senders, and none of its keys is required.
  keys.push_back(text("BlockMessage", k.BlockMessage));
  keys.push_back(text("ActionSuspicious", k.ActionSuspicious));
  keys.push_back(text("NotifySender", k.NotifySender));
  keys.push_back(list("ExcludeByName", k.ExcludeByName));
  keys.push_back(text("NotifyAdmin", k.NotifyAdmin));
  keys.push_back(address("NotifyFromAddress", k.NotifyFromAddress));
  keys.push_back(file_text("NotifyAdminTemplate", k.NotifyAdminTemplate));
  keys.push_back(file_text("NotifySenderTemplate", k.NotifySenderTemplate));
  keys.push_back(directory("QuarantinePath", k.QuarantinePath));
  keys.push_back(text("ActionDisinfected", k.ActionDisinfected));
  keys.push_back(list("ExcludeByMime", k.ExcludeByMime));
  if (group_section) keys.push_back(list("Recipients", k.Recipients));
  keys.push_back(address("AdminNotifyAddress", k.AdminNotifyAddress));
  keys.push_back(list("IncludeByMime", k.IncludeByMime));
  keys.push_back(directory("BackupPath", k.BackupPath));
  keys.push_back(list("IncludeByName", k.IncludeByName));
  keys.push_back(text("ActionError", k.ActionError));
  keys.push_back(text("ActionInfected", k.ActionInfected));
  if (group_section) {
    keys.push_back(text("NotifyRecipient", k.NotifyRecipient));
    keys.push_back(list("Senders", k.Senders));
    keys.push_back(file_text("PlaceholderTemplate", k.PlaceholderTemplate));
  } else {
    keys.push_back(file_text("PlaceholderTemplate", k.PlaceholderTemplate));
    keys.push_back(text("NotifyRecipient", k.NotifyRecipient));
  }
  keys.push_back(text("ActionProtected", k.ActionProtected));
  keys.push_back(file_text("NotifyRecipientTemplate", k.NotifyRecipientTemplate));
  keys.push_back(text("ActionFiltered", k.ActionFiltered));
  keys.push_back(
      flagged(K{"Check", [this, &k](const std::string& v) { k.Check.value = ValidateBool(v); }}, k.Check.given));
  keys.push_back(text("SaveInQB", k.SaveInQB));
  return keys;
}

void CSMTPInterceptorConfig::CheckRuleValue(const std::string& value) {
  const std::string rule = ValidateMask(value, kRuleMasks);
  // Stored before the checks, so a refused rule is in the list too; it is the recorded error that
  // refuses the load.
  Rule.push_back(rule);
  if (rule.empty()) return;  // the mask check has recorded its error
  // A rule that the access rules cannot read would be left out at run time,
  // and a broader rule below it would take over: refuse the load instead.
  std::string source, target;
  int32_t action = 0;
  // source is filled by ParseRuleLine, so its address is looked at only after a successful parse,
  // and a rule gets at most one of the two errors.
  if (!CFirewall::ParseRuleLine(rule, source, target, action)) {
    AddValueError("Invalid access rule");
  } else if (CFirewallSource(source).invalid) {
    AddValueError("Invalid source address of access rule");
  }
}

// Works by the table: a key without a default keeps its value, but its flag is cleared, so that
// Check judges only what came after this call.
void CSMTPInterceptorConfig::SetDefaults() {
  for (SectionRule& section : sections_) {
    for (KeyRule& key : section.keys) {
      if (key.reset) key.reset();
      if (key.given) *key.given = false;
    }
  }
  PolicySeen = false;
}

const CSMTPInterceptorConfig::SectionRule* CSMTPInterceptorConfig::FindSection(const std::string& name) const {
  for (const SectionRule& section : sections_) {
    // A group rule goes by prefix, so "VESTRA.GROUP:sales" finds it; the other rules need the
    // whole name. Null means a section outside the schema.
    if (section.group ? IsGroupSectionName(name) : EqualsNoCase(name, section.name)) return &section;
  }
  return nullptr;
}

void CSMTPInterceptorConfig::OnKey(const std::string& key, const std::string& value) {
  CValidConfig::OnKey(key, value);
  const SectionRule* section = FindSection(CurrentSection());
  // No error is added here for a key of an unknown section; a misspelt [path] header shows only
  // when Check misses its required key.
  if (!section) return;
  for (const KeyRule& rule : section->keys) {
    if (!EqualsNoCase(key, rule.name)) continue;
    rule.apply(value);
    // Set even when the value failed its check, so a bad value brings its own error and not a "not
    // defined key" as well.
    if (rule.given) *rule.given = true;
    return;
  }
  if (section->lenient) return;
  AddError("unknown key in section [" + CurrentSection() + "]:" + key);
}

void CSMTPInterceptorConfig::OnSection(const std::string& name) {
  // Runs before the base class gets the new name, because it reads CurrentSection to see which
  // section ends. BeginGroup comes later, so a new group does not start before the previous one is
  // committed.
  FinishSection();
  CValidConfig::OnSection(name);
  if (IsGroupSectionName(name)) BeginGroup();
}

void CSMTPInterceptorConfig::Check() {
  // No header follows the last section, so it is committed here, ahead of the PolicySeen test
  // below.
  FinishSection();
  for (const SectionRule& section : sections_) {
    for (const KeyRule& key : section.keys) {
      if (key.required && !*key.given) {
        AddError("not defined key [" + section.name + "]:" + key.name);
      }
    }
  }
  if (!PolicySeen) AddError("Not found [vestra.policy] section");
}

void CSMTPInterceptorConfig::FinishSection() {
  const std::string& open = CurrentSection();
  // The two tests exclude each other, and a section that is neither kind commits nothing, so this
  // can be called at each section change.
  if (IsGroupSectionName(open)) CommitGroup(open);
  if (IsPolicySectionName(open)) CommitPolicy();
}
