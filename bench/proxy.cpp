// The cost of proxy discovery before each release-server transfer: SetProxyIfNeeded with the
// system's source (libproxy and the environment) and no proxy configured. Prints the first call
// and the median of the following ones (target: under 5 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <curl/curl.h>

#include "network/transfer.h"
#include "support/scoped_environment.h"

int main() {
  ScopedEnvironment environment;
  for (const char* name : kProxyEnvironmentVariables) environment.Unset(name);
  constexpr int kCalls = 500;
  const char* url = "https://releases.example.net/core/LauncherRelease.txt";

  std::vector<double> ms;
  for (int i = 0; i <= kCalls; ++i) {
    CURL* handle = curl_easy_init();
    const auto start = std::chrono::steady_clock::now();
    SetProxyIfNeeded(handle, url);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    curl_easy_cleanup(handle);
  }
  const double first = ms.front();
  ms.erase(ms.begin());
  std::sort(ms.begin(), ms.end());
  std::printf("SetProxyIfNeeded, no proxy configured: first call %.3f ms; median of %d %.3f ms, "
              "90th percentile %.3f ms (target median < 5 ms)\n",
              first, kCalls, ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
  return 0;
}
