/*
 * Reads a bulk body into JSON records with SplitBulkBody, reporting a malformed body as a test
 * failure. LastRecordOf scans every record, so a later match replaces an earlier one.
 */
#include "support/bulk_records.h"

#include <gtest/gtest.h>

#include <string>

#include "bulk_body.h"

std::vector<nlohmann::json> BulkRecords(std::string_view body) {
  std::vector<nlohmann::json> records;
  std::string error;
  const auto lines = SplitBulkBody(body, error);
  if (!lines) {
    ADD_FAILURE() << "not a bulk body (" << error << "): " << body;
    return records;
  }
  EXPECT_EQ(body.back(), '\n') << "the body ends with a line feed";
  for (const std::string& line : *lines) records.push_back(nlohmann::json::parse(line));
  return records;
}

nlohmann::json LastRecordOf(std::string_view body, std::string_view step_type) {
  nlohmann::json last;
  for (auto& record : BulkRecords(body)) {
    // value falls back to an empty string when a record has no step_type, so such records never
    // match a non-empty step_type.
    if (record.value("step_type", "") == step_type) last = std::move(record);
  }
  return last;
}
