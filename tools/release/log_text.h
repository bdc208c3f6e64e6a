// Text a client chose (a request path, a method), made fit for the server's log: one line, no
// control characters, nothing a terminal obeys, and nothing that could pass for a line of the
// server's own, such as a forged "ZELK_ANALYTICS_API_KEY=" line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Every byte outside printable ASCII, the space and the backslash become "\xHH" (lower-case hex),
// so the escaped text is one word and reads back unambiguously. Past `max_bytes` of the text the
// rest is left out and counted (the texts on the left as C++ literals, those on the right as
// written):
//   "/core/ZelkRelease.txt"      -> "/core/ZelkRelease.txt"
//   "/a\nZELK_ANALYTICS_API_KEY=" -> "/a\x0aZELK_ANALYTICS_API_KEY="
//   "/\x1b[2J caf\xc3\xa9"        -> "/\x1b[2J\x20caf\xc3\xa9"
//   "a\\b"                        -> "a\x5cb"
//   "abcdef", max_bytes 4         -> "abcd...(2 more bytes)"
std::string LogText(std::string_view text, size_t max_bytes = 512);
