// The analytics records of a bulk body, read by the release tool's own reader (SplitBulkBody), so
// that the tests and the release server agree on what a well-formed body is.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

// Every record of `body`, in order; a test failure (and the records read) when the body is not a
// well-formed bulk body or its last record lacks its line feed.
std::vector<nlohmann::json> BulkRecords(std::string_view body);

// The last record of `body` whose "step_type" is `step_type` (e.g. "class UpdateZelkStep"); null
// when there is none.
nlohmann::json LastRecordOf(std::string_view body, std::string_view step_type);
