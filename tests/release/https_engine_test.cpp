// The engine's pure text functions: the path and query decoding every route sees.
#include "https_engine.h"

#include <gtest/gtest.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A "%" followed by fewer than two hex digits stays as is, while valid escapes around it still
// decode. %00 yields a NUL byte, hence the explicit length 4. "+" becomes a space only when
// plus_is_space is set.
TEST(PercentDecodeTest, EscapesBecomeBytesAndBadOnesStay) {
  const struct {
    std::string text;
    bool plus_is_space;
    std::string expected;
  } cases[] = {
      {"/core/ZelkRelease.txt", false, "/core/ZelkRelease.txt"},
      {"/%2e%2E/a%20b", false, "/../a b"},
      {"/a%0Ab", false, "/a\nb"},
      {"/a%00b", false, std::string("/a\0b", 4)},
      {"/a+b", false, "/a+b"},
      {"a+b", true, "a b"},
      {"/%", false, "/%"},
      {"/%4", false, "/%4"},
      {"/%zz%4g", false, "/%zz%4g"},
      {"/%41%", false, "/A%"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.text, c.plus_is_space), c.expected) << c.text;
}

TEST(ParseFormTextTest, PairsInOrder) {
  const struct {
    std::string text;
    Pairs expected;
  } cases[] = {
      {"key=abc", {{"key", "abc"}}},
      {"key=a%2Bb+c&x=", {{"key", "a+b c"}, {"x", ""}}},
      {"a&&b=1&", {{"a", ""}, {"b", "1"}}},
      {"", {}},
      {"=v", {{"", "v"}}},
      {"key=1=2", {{"key", "1=2"}}},
  };
  // Pieces split on "&", and empty pieces are dropped. Only the first "=" separates name from
  // value, and both are decoded with "+" as a space.
  for (const auto& c : cases) EXPECT_EQ(ParseFormText(c.text), c.expected) << c.text;
}

TEST(HttpRequestTest, HeadersByAnyCaseAndParams) {
  HttpRequest request;
  request.headers = {{"Content-Length", "1"}, {"apikey", "k"}, {"content-length", "2"}};
  request.query = {{"key", "a"}, {"key", "b"}};
  // Header matches names in any case and returns the first match, "1" and not "2"; HeaderCount
  // counts every match. A missing header gives an empty string, while a missing param gives
  // nullopt.
  EXPECT_EQ(request.Header("ApiKey"), "k");
  EXPECT_EQ(request.Header("CONTENT-LENGTH"), "1");
  EXPECT_EQ(request.HeaderCount("Content-Length"), 2u);
  EXPECT_EQ(request.Header("Missing"), "");
  EXPECT_EQ(request.Param("key"), "a");
  EXPECT_EQ(request.Param("other"), std::nullopt);
}

}  // namespace
