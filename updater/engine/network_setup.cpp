// Network set-up for a run: the module, its progress object, the source
// list (user sites first, then the update sites) and the proxy.
#include <algorithm>
#include <cstring>

#include "updater/engine/updater.h"
#include "updater/model/site_info.h"
#include "updater/transaction/journal_events.h"
#include "updater/transfer/net_api.h"
#include "updater/transfer/source_url.h"
#include "updater/transfer/updater_result.h"

namespace {
constexpr const char* kUnit = "upd_download";
}

// Runs in a fixed order: module, transfer limits, sources, proxy, credentials. The first step that
// fails ends the set-up through `fail`. sourceUrls and currentUrl are filled in only when
// UseSitesList is set; with a single server both stay as the caller passed them.
int Updater::InitNetwork(std::vector<STRING>* sourceUrls, size_t* currentUrl) {
  ProductConfigurationData* product = ProductConfig->Get();
  UpdaterSettingsData* settings = Settings->Get();
  // Closes the stage, journals the error and publishes the run as failed, then hands the result
  // back, so that each caller can report and leave in one statement. A path that returns an error
  // without it would leave the stage open.
  auto fail = [this](const char* text, int message, int body, int result) {
    Note(kUnit, text);
    Send(kMessageStageEnd, message);
    PublishError(body);
    PublishDone(false);
    return result;
  };
  Send(kMessageStageStart, kMsgInitNetwork);
  const NetError init = NetInit(ReportLog);
  if (init == kNetOk) {
    if (Callbacks != nullptr && NetSetProgressObject(Callbacks) != kNetOk)
      return fail("Error setting status callback for network module", kMsgInternalError, kJournalNetworkInitFailed,
                  kUpdaterNetworkSetupFailed);
  } else if (init != kNetAlreadyInited) {
    // A module that is already initialised is accepted as it stands; the progress object is set
    // only after a fresh initialisation.
    return fail("Error initing network module", kMsgInternalError, kJournalNetworkInitFailed,
                kUpdaterNetworkSetupFailed);
  }
  // Set on every run, also when the module was initialised before, so that the limits follow the
  // current settings.
  if (NetSetTransferLimits(static_cast<unsigned>(settings->TransferMinRate),
                           static_cast<unsigned>(settings->TransferGraceTime)) != kNetOk ||
      NetSetLowRateCut(static_cast<unsigned>(settings->TransferLowRate),
                       static_cast<unsigned>(settings->TransferLowRateTime)) != kNetOk)
    return fail("Error setting network module transfer limits", kMsgNetworkModuleError, kJournalTimeoutNotSet,
                kUpdaterNetworkSetupFailed);
  if (settings->UseSitesList) {
    std::vector<SiteInfo> sites;
    // This list is required: failing to read or sort it ends the run, while the same failures for
    // sites.xml below are only noted.
    if (!ReadSitesFile(sites, product->BasesPath + "updcfg.xml", ReportLog, Verifier, true))
      return fail("Failed to get sites information", kMsgInternalError, kJournalSitesUnreadable,
                  kUpdaterFacilityMissing);
    // A site the network module cannot fetch from is left out at once.
    auto supported = [this](std::vector<SiteInfo>& list) {
      // Runs before SelectSites, so an unsupported site never reaches sourceUrls. The log gets the
      // address through UrlForDisplay, not as it is stored.
      list.erase(std::remove_if(list.begin(), list.end(),
                                [this](const SiteInfo& site) {
                                  if (IsSupportedSource(site.url)) return false;
                                  if (ReportLog != nullptr)
                                    ReportLog->Write(kUnit, kLogError, "Update site %s is not supported, skipped",
                                                     UrlForDisplay(site.url).c_str());
                                  return true;
                                }),
                 list.end());
    };
    supported(sites);
    if (!SelectSites(sites, settings->RegionSettings, *sourceUrls, ReportLog))
      return fail("Failed to sort sites", kMsgInternalError, kJournalSitesUnreadable, kUpdaterFacilityMissing);
    std::vector<SiteInfo> userSites;
    if (!ReadSitesFile(userSites, product->BasesPath + "sites.xml", ReportLog, Verifier, false)) {
      Note(kUnit, "Failed to get user defined sites information");
    } else {
      supported(userSites);
      // User sites are sorted into a list of their own and put in front only on success, so a
      // failure leaves the update sites as they were. With update sites A, B and user site U the
      // result is U, A, B, and index 0 starts the run at U.
      std::vector<STRING> userUrls;
      if (!SelectSites(userSites, settings->RegionSettings, userUrls, ReportLog))
        Note(kUnit, "Failed to sort user defined sites");
      else
        sourceUrls->insert(sourceUrls->begin(), userUrls.begin(), userUrls.end());
    }
    if (NetSetTimeout(static_cast<unsigned>(settings->ConnectTimeout)) != kNetOk)
      return fail("Error setting network module timeout", kMsgNetworkModuleError, kJournalTimeoutNotSet,
                  kUpdaterNetworkSetupFailed);
    *currentUrl = 0;
    if (Journal != nullptr) Journal->PublishString(kEventUpdateSource, kKeySource, sourceUrls->front());
  } else if (Journal != nullptr) {
    Journal->PublishString(kEventUpdateSource, kKeySource, settings->UpdateServerUrl);
  }
  if (!settings->UseProxy) return kUpdaterOk;
  NetProxyInfo proxy;
  // The proxy structure takes a plain char pointer, hence the copy. It is freed before the result
  // is tested, so that the error return releases it too.
  proxy.host = strdup(settings->ProxyHost.c_str());
  proxy.port = static_cast<uint16_t>(settings->ProxyPort);
  const NetError proxyResult = NetSetProxy(&proxy);
  free(proxy.host);
  if (proxyResult != kNetOk)
    return fail("Error setting proxy params for network module", kMsgNetworkModuleError, kJournalProxyNotSet,
                kUpdaterNetworkSetupFailed);
  // Credentials are given only once the proxy itself has been accepted; both copies are freed on
  // either outcome, as above.
  if (settings->ProxyAuthorization) {
    NetAuthInfo auth;
    auth.user = strdup(settings->ProxyUser.c_str());
    auth.password = strdup(settings->ProxyPassword.c_str());
    const NetError authResult = NetSetAuthInfo(&auth);
    free(auth.user);
    free(auth.password);
    if (authResult != kNetOk)
      return fail("Failed to set network module authorisation parameters", kMsgNetworkModuleError,
                  kJournalProxyCredentialsNotSet, kUpdaterNetworkSetupFailed);
  }
  return kUpdaterOk;
}
