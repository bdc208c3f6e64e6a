// The bulk request's body; the manager's upload itself is in analytics_manager.h.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Serialised records for the bulk request: each record as compact JSON (keys in byte order,
// whole-number doubles with ".0", text bytes that are not UTF-8 replaced by U+FFFD) followed by a
// line feed.
std::string SerializeBulkBody(const std::vector<nlohmann::json>& records);
// One record's line of the bulk body, without its line feed.
std::string SerializeRecord(const nlohmann::json& record);
