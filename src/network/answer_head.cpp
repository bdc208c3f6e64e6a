/*
 * Collects the head lines libcurl hands over into an AnswerHead and reads two of its values: the
 * validator to resume with and a Content-Range. Only ReadAnswerHeadLine writes the record, and
 * only the other two functions read from it.
 */
#include "network/answer_head.h"

#include <cctype>

#include "base/text_kit.h"

namespace {

// `prefix` is lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The prefix is compared as given, so an upper-case letter in it never matches; header names
    // differ only in case, as in "ETag:" and "etag:".
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // This also strips the CR LF that ends each head line: "ETag: \"a\"\r\n" gives "\"a\"".
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<uint64_t> Number(std::string_view digits) {
  return ParseDecimal(digits, kMaxDecimal18);
}

}  // namespace

size_t ReadAnswerHeadLine(char* data, size_t size, size_t count, void* user) {
  auto& head = *static_cast<AnswerHead*>(user);
  const std::string_view line(data, size * count);
  if (StartsWithNoCase(line, "http/")) {
    // A status line clears every field, so an interim or proxy answer's headers never mix with the
    // final answer's.
    head = AnswerHead{};
  } else if (StartsWithNoCase(line, "etag:")) {
    head.etag = Trimmed(line.substr(5));
  } else if (StartsWithNoCase(line, "last-modified:")) {
    head.last_modified = Trimmed(line.substr(14));
  } else if (StartsWithNoCase(line, "content-range:")) {
    head.content_range = Trimmed(line.substr(14));
  }
  // libcurl takes any other count as a failure and ends the transfer.
  return size * count;
}

std::string ResumeValidator(const AnswerHead& head) {
  // A weak ETag begins "W/", which the case-free test also catches as "w/".
  const bool strong_etag = !head.etag.empty() && !StartsWithNoCase(head.etag, "w/");
  return strong_etag ? head.etag : head.last_modified;
}

std::optional<ContentRange> ParseContentRange(std::string_view text) {
  if (!StartsWithNoCase(text, "bytes ")) return std::nullopt;
  text = Trimmed(text.substr(6));
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  // This also refuses a slash before the dash, as in "1/2-3".
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = Number(text.substr(0, dash));
  const auto last = Number(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  if (text.substr(slash + 1) != "*") {
    range.total = Number(text.substr(slash + 1));
    // "bytes 0-999/1000" passes, but "bytes 0-1000/1000" does not, because the total must exceed
    // the last byte.
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}
