/*
 * Checks an analytics bulk body line by line and bounds single records read back later.
 * SplitBulkBody stops at the first bad line and names it in error. JsonNestingDepth is a bracket
 * scan run before any JSON parse, so deeply nested text never reaches the parser.
 */
#include "bulk_body.h"

std::optional<std::vector<std::string>> SplitBulkBody(std::string_view body, std::string& error) {
  if (body.empty()) {
    error = "empty body";
    return std::nullopt;
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    // A last line without a line feed runs to the end of the body. A trailing line feed leaves
    // start at body.size(), so it adds no empty line.
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    // Checked before a line is taken, so exactly kMaxRecordsPerUpload lines pass and the next one
    // fails.
    if (lines.size() == kMaxRecordsPerUpload) {
      error = "more than " + std::to_string(kMaxRecordsPerUpload) + " records";
      return std::nullopt;
    }
    const std::string number = "line " + std::to_string(lines.size() + 1);
    // A lone carriage return counts as empty; a line ending in \r is kept with the \r.
    if (line.empty() || line == "\r") {
      error = number + " is empty";
      return std::nullopt;
    }
    if (line.size() > kMaxRecordBytes) {
      error = number + " is longer than " + std::to_string(kMaxRecordBytes) + " bytes";
      return std::nullopt;
    }
    if (JsonNestingDepth(line) > kMaxRecordDepth) {
      error = number + " nests deeper than " + std::to_string(kMaxRecordDepth) + " levels";
      return std::nullopt;
    }
    // Parsing without exceptions yields a discarded value on invalid JSON.
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded()) {
      error = number + " is not JSON";
      return std::nullopt;
    }
    if (!record.is_object()) {
      error = number + " is not a JSON object";
      return std::nullopt;
    }
    if (record.empty()) {
      error = number + " is an empty record";
      return std::nullopt;
    }
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

size_t JsonNestingDepth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<nlohmann::json> ParseBoundedRecord(std::string_view text) {
  if (text.size() > kMaxRecordBytes || JsonNestingDepth(text) > kMaxRecordDepth) return std::nullopt;
  nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  // A discarded parse is not an object either, so invalid JSON also gives nothing here.
  if (!record.is_object()) return std::nullopt;
  return record;
}
