// The analytics bulk body as the launcher sends it: one compact JSON object per line, each line
// ended by a line feed. Records are bounded in size and nesting, so that neither the server nor
// the report ever works on a record that could exhaust its memory or its stack.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t kMaxRecordBytes = 64 * 1024;
inline constexpr size_t kMaxRecordDepth = 32;
// A launcher sends one record per step of a run; an upload of more is no launcher's.
inline constexpr size_t kMaxRecordsPerUpload = 10'000;

// The body's lines, each a JSON object with at least one member; nothing when the body is empty,
// holds an empty line, a line that is not JSON, JSON that is not an object, an empty object, a
// line longer than kMaxRecordBytes or one nesting arrays and objects deeper than
// kMaxRecordDepth, or more than kMaxRecordsPerUpload lines. A last line without its line feed is
// taken as a line. `error` says what was wrong.
std::optional<std::vector<std::string>> SplitBulkBody(std::string_view body, std::string& error);

// How deep arrays and objects nest in `text`, brackets inside strings not counted; the text need
// not be valid JSON.   "{}" -> 1    "[[1],{\"a\":[]}]" -> 3    "\"[[\"" -> 0
size_t JsonNestingDepth(std::string_view text);

// A stored record read back: the JSON object when `text` is one within the bounds above, else
// nothing. Never throws.
std::optional<nlohmann::json> ParseBoundedRecord(std::string_view text);
