#include "network/utility.h"

#include <cstdio>

#include "base/log.h"
#include "network/transfer.h"
#include "platform/guid.h"

namespace {

constexpr long kFetchTimeoutSeconds = 20;

struct FetchBody {
  std::string text;
  bool too_large = false;
};

size_t AppendToBody(char* data, size_t size, size_t count, void* user) {
  auto& body = *static_cast<FetchBody*>(user);
  const size_t bytes = size * count;
  if (bytes > kMaxFetchBodySize - body.text.size()) {
    body.too_large = true;
    return 0;  // anything but `bytes` ends the transfer with a write error
  }
  body.text.append(data, bytes);
  return bytes;
}

}  // namespace

std::string Fetch(const std::string& url, std::stop_token stop) {
  const Logger logger = CreateLogger("utility(Fetch())");
  FetchBody body;

  Transfer transfer;
  if (!transfer.valid()) return {};
  transfer.Set(CURLOPT_URL, url.c_str());
  transfer.Set(CURLOPT_TIMEOUT, kFetchTimeoutSeconds);
  transfer.Set(CURLOPT_WRITEFUNCTION, AppendToBody);
  transfer.Set(CURLOPT_WRITEDATA, &body);
  // A manifest fetch ends as soon as the window is closed, rather than holding the end of the
  // run for up to its time limit (shorter than the stall limit, which never comes into play).
  TransferProgress progress{.stop = stop};
  transfer.WatchProgress(progress);
  transfer.UseSystemProxy(url);

  if (transfer.Perform(*logger) != CURLE_OK) {
    if (body.too_large) {
      logger->error("Response of {} is larger than {} bytes; not read", url, kMaxFetchBodySize);
    }
    return {};
  }
  if (transfer.Status() != 200) return {};
  return std::move(body.text);
}

std::string CreateInstallationId() {
  Logger logger = CreateLogger("utility(CreateInstallationId())");
  Guid guid;
  if (!CreateGuid(guid)) {
    logger->error("Failed to create installation GUID");
    return {};
  }
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(guid.data1), guid.data2, guid.data3, guid.data4[0],
                guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5],
                guid.data4[6], guid.data4[7]);
  logger->debug("Generated GUID: {}", text);
  return text;
}
