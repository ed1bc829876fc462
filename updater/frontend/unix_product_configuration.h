// Unix_ProductConfiguration: the installed product as the engine sees it,
// filled once from the updater configuration and the product being run.
#pragma once

#include "updater/model/signature_verifier.h"
#include "updater/transfer/product_configuration_data.h"

class Unix_ProductConfiguration : public ProductConfiguration {
 public:
  Unix_ProductConfiguration(const STRING& productId, const STRING& productVersion, Log* log,
                            SignatureVerifier* verifier)
      : ProductConfiguration(productId, productVersion, log), verifier_(verifier) {}
  ProductConfigurationData* Get() override;
  // Every variable is accepted; applied variables and versions change nothing.
  bool CheckVariable(const STRING&, const STRING&) override { return true; }
  int ApplyVariable(const STRING&, const STRING&, const STRING&) override { return 0; }
  int SetVersion(const STRING&, const STRING&, const STRING&) override { return 0; }

 private:
  void Fill();
  ProductConfigurationData data_;
  bool loaded_ = false;
  [[maybe_unused]] SignatureVerifier* verifier_;
};
