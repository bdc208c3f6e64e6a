// The end-of-run report: one analytics record per step, each with the common fields
// "environment", "date" and "installation_id", posted to the analytics service in one bulk
// request. The installation identifier lives in the current user's registry (or what stands in
// for it) and is read, or generated, and written back whenever a report is made. The manager's
// operations live in three files: this header's own (the records), installation_identity.cpp
// (the identifier) and upload.cpp (the request).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/step.h"

// Used in this order: construct, AddRecord once per step, SendRecords once, destroy.
class AnalyticsManager {
 public:
  // Loads the installation identifier, or generates one, and writes it back. Registry trouble is
  // logged, never thrown.
  AnalyticsManager();

  // Adds the common fields (overwriting keys of the same names) and keeps the record.
  void AddRecord(nlohmann::json record);
  // Posts the records that earlier runs could not deliver, then every record of this run, in one
  // request. When the service does not accept it, all of them are kept in the cache folder for the
  // next run (the last 500, of 30 days); once it does, the kept ones are cleared. Failures are
  // logged.
  void SendRecords();

  const std::vector<nlohmann::json>& records() const { return records_; }
  const std::string& installation_id() const { return installation_id_; }

 private:
  void LoadOrCreateInstallationId();
  void StoreInstallationId();
  // True when the service answered 200 or 201.
  bool PostBulk(const std::string& body);

  std::vector<nlohmann::json> records_;
  Logger logger_;
  std::string index_name_ = "zelklauncher-session";
  std::string installation_id_;
  std::wstring registry_key_path_ = L"Software\\Nuvak\\Zelk";
  std::wstring registry_value_name_ = L"ZELK_MACHINE_GUID";
};

// The end of a reporting run: a manager for this run gets every step's record in list order,
// started or not, sends them and is gone.
void SendStepRecords(const std::vector<std::unique_ptr<IStep>>& steps);
