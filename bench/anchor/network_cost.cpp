// What the network library costs a program in resident memory by itself: built twice, as
// zelk_network_cost, linked with libcurl, which makes one HTTPS GET of URL (trusting
// $CURL_CA_BUNDLE, as the launcher does), and as zelk_network_free, the same program without
// libcurl and without the request. Each prints its peak resident memory in KiB (VmHWM); the
// difference is what libcurl with the TLS libraries Debian builds it with costs any program that
// fetches one file, before that program does anything of its own.
//
// zelk_network_cost URL
// zelk_network_free
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#ifdef ZELK_WITH_LIBCURL
#include <curl/curl.h>
#endif

namespace {

long PeakResidentKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef ZELK_WITH_LIBCURL
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelk_network_cost URL\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return 1;
  curl_easy_setopt(handle, CURLOPT_URL, argv[1]);
  if (const char* bundle = std::getenv("CURL_CA_BUNDLE")) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t count, void*) { return size * count; });
  const CURLcode result = curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  if (result != CURLE_OK) {
    std::fprintf(stderr, "%s\n", curl_easy_strerror(result));
    return 1;
  }
#else
  (void)argc;
  (void)argv;
#endif
  std::printf("%ld\n", PeakResidentKib());
  return 0;
}
