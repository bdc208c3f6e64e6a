// Proxy settings on Windows, through WinHTTP.
// - The user's settings: WinHttpGetIEProxyConfigForCurrentUser (automatic detection, the
//   configuration-script URL, the static proxy list and the bypass list, as Internet Options
//   keeps them). They are the same for every URL.
// - Automatic query: WinHttpGetProxyForUrl on a session opened with the automatic-proxy access
//   type, through the script URL when there is one, else by detection (DHCP and DNS), logging on
//   automatically when the script's server asks. A query that succeeds without a proxy text
//   means a direct connection.
#include "platform/proxy_settings.h"

#include <windows.h>
#include <winhttp.h>

#include <atomic>

#include "platform/text.h"

namespace {

// A text WinHTTP allocated, as UTF-8, freed here; nothing for an absent or empty one.
std::optional<std::string> TakeText(wchar_t* text) {
  std::optional<std::string> taken;
  if (text != nullptr && text[0] != L'\0') taken = ToUtf8(text);
  if (text != nullptr) GlobalFree(text);
  return taken;
}

class WinHttpLookup final : public ProxyLookup {
 public:
  explicit WinHttpLookup(HINTERNET session) : session_(session) {}
  ~WinHttpLookup() override { WinHttpCloseHandle(session_); }
  WinHttpLookup(const WinHttpLookup&) = delete;
  WinHttpLookup& operator=(const WinHttpLookup&) = delete;

  bool ReadUserSettings(const std::string&, ProxySettings& settings, std::string& error) override {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
      error = GetLastErrorText();
      return false;
    }
    settings = ProxySettings{};
    settings.auto_detect = config.fAutoDetect != FALSE;
    settings.script_url = TakeText(config.lpszAutoConfigUrl);
    settings.proxy = TakeText(config.lpszProxy);
    settings.proxy_bypass = TakeText(config.lpszProxyBypass);
    return true;
  }

  AutoProxyAnswer QueryProxyForUrl(const std::string& url,
                                   const std::optional<std::string>& script_url) override {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    std::wstring script;
    if (script_url) {
      script = FromUtf8(*script_url);
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = script.c_str();
    } else {
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    const std::wstring wide_url = FromUtf8(url);
    if (!WinHttpGetProxyForUrl(session_, wide_url.c_str(), &options, &info)) return {};
    TakeText(info.lpszProxyBypass);
    return {true, TakeText(info.lpszProxy)};
  }

 private:
  HINTERNET session_;
};

class WinHttpSource final : public ProxySettingsSource {
 public:
  std::unique_ptr<ProxyLookup> Open(std::string& error) override {
    HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr) {
      error = GetLastErrorText();
      return nullptr;
    }
    return std::make_unique<WinHttpLookup>(session);
  }
};

std::atomic<ProxySettingsSource*> replaced_source{nullptr};

}  // namespace

ProxySettingsSource& SystemProxySettingsSource() {
  static WinHttpSource source;
  return source;
}

ProxySettingsSource& GetProxySettingsSource() {
  ProxySettingsSource* source = replaced_source.load();
  return source != nullptr ? *source : SystemProxySettingsSource();
}

void ReplaceProxySettingsSource(ProxySettingsSource* source) { replaced_source.store(source); }
