#pragma once
// The daemon's configuration: every section, key, check and default of one
// load of the configuration file, and the policy groups built from the
// "vestra.policy" and "vestra.group:<name>" sections.
//
// One object per load: the top component makes a new one at start and at
// every reload and reads it only under the component lock. After publication
// it changes once, when the Listen manager replaces ListenOn.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gateway/config/policy_group.h"
#include "gateway/config/valid_config.h"

// A value with a flag telling whether its key occurred.
template <class T>
struct CGivenValue {
  T value{};
  bool given = false;
};

// Raw values of a policy or group section while it is read. The policy
// section has no Senders or Recipients.
struct CPolicySectionValues {
  CGivenValue<std::string> BlockMessage;
  CGivenValue<std::string> ActionSuspicious;
  CGivenValue<std::string> NotifySender;
  CGivenValue<std::vector<std::string>> ExcludeByName;
  CGivenValue<std::string> NotifyAdmin;
  CGivenValue<std::string> NotifyFromAddress;
  CGivenValue<std::string> NotifyAdminTemplate;  // texts of the template files
  CGivenValue<std::string> NotifySenderTemplate;
  CGivenValue<std::string> QuarantinePath;
  CGivenValue<std::string> ActionDisinfected;
  CGivenValue<std::vector<std::string>> ExcludeByMime;
  CGivenValue<std::vector<std::string>> Recipients;
  CGivenValue<std::string> AdminNotifyAddress;
  CGivenValue<std::vector<std::string>> IncludeByMime;
  CGivenValue<std::string> BackupPath;
  CGivenValue<std::vector<std::string>> IncludeByName;
  CGivenValue<std::string> ActionError;
  CGivenValue<std::string> ActionInfected;
  CGivenValue<std::string> NotifyRecipient;
  CGivenValue<std::vector<std::string>> Senders;
  CGivenValue<std::string> PlaceholderTemplate;
  CGivenValue<std::string> ActionProtected;
  CGivenValue<std::string> NotifyRecipientTemplate;
  CGivenValue<std::string> ActionFiltered;
  CGivenValue<bool> Check;
  CGivenValue<std::string> SaveInQB;
};

class CSMTPInterceptorConfig : public CValidConfig {
 public:
  CSMTPInterceptorConfig();
  ~CSMTPInterceptorConfig() override;

  void SetDefaults() override;
  void Check() override;
  void OnSection(const std::string& name) override;
  void OnKey(const std::string& key, const std::string& value) override;

  // Values with a default get it from SetDefaults (the schema holds them).

  // [vestra.ave]
  bool UseSkanter{};
  bool ScanMailBases{};
  bool ScanArchives{};
  bool Cure{};
  int32_t ScanTimeout{};

  // [vestra.access]
  std::vector<std::string> Rule;
  bool DenyUnresolvedMailfrom{};
  bool DenyUnresolvedConnect{};

  // [locale]
  std::string DateFormat;
  std::string TimeFormat;

  // [path]
  std::string BasesPath;
  bool BasesPathGiven{};

  // [vestra.path]
  std::string ControlPath;
  bool ControlPathGiven{};
  std::string QueuePath;
  bool QueuePathGiven{};
  std::string OutgoingArchivePath;
  std::string IncomingArchivePath;

  CPolicySectionValues GroupSectionKeys;

  // [vestra.limits]
  int32_t MaximalOutgoingSessionsPerHost{};
  int32_t MaximalIncomingMessageSize{};  // KB
  int32_t MaximalIncomingSessionsPerIP{};
  int32_t MaximalIncomingSessionSize{};  // KB
  int32_t MaximalIncomingHops{};
  int32_t OutgoingSessions{};
  int32_t MaximalIncomingRcptsPerMessage{};
  int32_t MaximalIncomingMessagesPerSession{};
  int32_t IncomingSessions{};
  int32_t AntiviralSessions{};

  CPolicySectionValues PolicySectionKeys;

  // [vestra.options]
  bool DSNEntireMessage{};
  std::string DSNTemplate;  // the template text
  bool DSNTemplateGiven{};
  std::string AVStatistics;
  bool DropMalformedMail{};
  bool DSNOnRelaying{};
  int32_t LogLevel{};
  std::string LogFilename;
  std::string StatFilename;
  bool PrependReceived{};
  std::string SkanterDBFilename;

  // [vestra.network]
  std::vector<std::string> ProtectedDomains;
  bool ProtectedDomainsGiven{};
  std::string Hostname;
  bool HostnameGiven{};
  std::vector<sockaddr_in> ListenOn;
  std::string Postmaster;
  bool PostmasterGiven{};

  // [vestra.timeouts], seconds (MaximalQueueLifetime in days)
  int32_t SendingRcptTimeout{};
  int32_t MXCacheRefreshPeriod{};
  int32_t SendingHelloTimeout{};
  int32_t ReceivingCommandTimeout{};
  int32_t ReceivingDataInitiationTimeout{};
  int32_t SendingQuitTimeout{};
  int32_t MinimalBackoffTime{};
  int32_t ReadTimeout{};
  int32_t SendingMailTimeout{};
  int32_t SendingDataInitiationTimeout{};
  int32_t SendingDataTerminationTimeout{};
  int32_t ReceivingDataTerminationTimeout{};
  int32_t WriteTimeout{};
  int32_t UnreachableCacheRefreshPeriod{};
  int32_t UnresolvedCacheRefreshPeriod{};
  int32_t MaximalQueueLifetime{};
  int32_t SendingInitialTimeout{};
  int32_t MaximalBackoffTime{};

  // [vestra.forward]
  std::vector<std::string> ForwardRoute;

  // The policy group first, then the groups in the order their sections end.
  CPolicyGroupList Groups;
  bool PolicySeen{};
  CPolicyGroup DefaultGroup;

  // The mask every Rule value must match before it is parsed.
  static const char* const kRuleMasks;

 private:
  struct KeyRule;
  struct SectionRule;

  void BuildSchema();
  std::vector<KeyRule> PolicyKeys(CPolicySectionValues& keys, bool group_section);
  const SectionRule* FindSection(const std::string& name) const;
  void CheckRuleValue(const std::string& rule);

  void FinishSection();
  void BeginGroup();
  void CommitGroup(const std::string& section_name);
  void CommitPolicy();

  std::vector<SectionRule> sections_;
};

// True for "vestra.group:<name>" in any case.
bool IsGroupSectionName(const std::string& name);
// True for "vestra.policy" in any case.
bool IsPolicySectionName(const std::string& name);
