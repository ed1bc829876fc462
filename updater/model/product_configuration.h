// ProductConfiguration: the installed product's configuration facility. The
// description reader asks it to accept UpdateSettings variables; the update
// engine reads its record and hands it the variables and versions of the
// components it applied. The front end implements it.
#pragma once

#include "updater/model/log.h"
#include "updater/model/string.h"

// Defined with the engine's facility records (updater/transfer).
struct ProductConfigurationData;

class ProductConfiguration {
 public:
  explicit ProductConfiguration(const STRING& productId = STRING(), const STRING& productVersion = STRING(),
                                Log* log = nullptr)
      : productId_(productId), productVersion_(productVersion), log_(log) {}
  ProductConfiguration(const ProductConfiguration&) = delete;
  ProductConfiguration& operator=(const ProductConfiguration&) = delete;
  virtual ~ProductConfiguration() = default;

  // The same record on every call, loaded on the first.
  virtual ProductConfigurationData* Get() = 0;
  // True accepts an UpdateSettings variable of the type with the value.
  virtual bool CheckVariable(const STRING& type, const STRING& value) = 0;
  // Results of these two are not tested by the engine.
  virtual int ApplyVariable(const STRING& name, const STRING& type, const STRING& value) = 0;
  virtual int SetVersion(const STRING& applicationId, const STRING& componentId, const STRING& version) = 0;

 protected:
  STRING productId_;
  STRING productVersion_;
  Log* log_;
};
