// The row a benchmark adds to bench/run's closing table: appended, tab-separated, to the file that
// $ZELK_BENCH_TABLE names (nothing when it is not set, as when a bench_* program runs alone).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// `value` and `anchor` are the figure of this build and of what it is measured against (empty
// when it stands alone); `ratio` is value / anchor ("" when there is none); `target` says what is
// asked, `met` whether this build gives it.
inline void TableRow(const std::string& figure, const std::string& value, const std::string& anchor,
                     const std::string& ratio, const std::string& target, bool met) {
  const char* file = std::getenv("ZELK_BENCH_TABLE");
  if (file == nullptr || *file == '\0') return;
  if (std::FILE* out = std::fopen(file, "a")) {
    std::fprintf(out, "%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), value.c_str(), anchor.c_str(),
                 ratio.empty() ? "-" : ratio.c_str(), target.c_str(), met ? "met" : "NOT MET");
    std::fclose(out);
  }
}

inline std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}
