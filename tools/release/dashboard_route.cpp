#include "dashboard_route.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdio>

#include "dashboard.h"
#include "record_store.h"

namespace {

constexpr const char* kCookieName = "zelk_dashboard";

bool SameText(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The value of cookie `name` in a Cookie header ("a=1; zelk_dashboard=..."); empty when absent.
std::string CookieValue(const std::string& header, const std::string& name) {
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(start, end - start);
    const size_t first = pair.find_first_not_of(' ');
    pair = first == std::string::npos ? "" : pair.substr(first);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    start = end + 1;
  }
  return {};
}

void Protect(httplib::Response& response) {
  response.set_header("Cache-Control", "no-store");
  response.set_header("Content-Security-Policy",
                      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                      "frame-ancestors 'none'; base-uri 'none'");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("X-Frame-Options", "DENY");
}

void AskForKey(httplib::Response& response, bool wrong_key) {
  Protect(response);
  response.status = 401;
  response.set_content(
      std::string("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                  "<title>Zelk Go analytics</title></head><body>\n<h1>Zelk Go analytics</h1>\n") +
          (wrong_key ? "<p id=\"wrong-key\">That is not the publisher key.</p>\n" : "") +
          "<form method=\"post\" action=\"" + kDashboardPath +
          "\"><label>Publisher key <input type=\"password\" name=\"key\" autocomplete=\"off\"></label> "
          "<button type=\"submit\">Open</button></form>\n</body></html>\n",
      "text/html; charset=utf-8");
}

void GrantAndRedirect(httplib::Response& response, const std::string& publisher_key) {
  Protect(response);
  response.status = 303;
  response.set_header("Location", kDashboardPath);
  response.set_header("Set-Cookie", std::string(kCookieName) + "=" + DashboardCookieValue(publisher_key) +
                                        "; Path=" + kDashboardPath +
                                        "; Max-Age=43200; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace

std::string DashboardCookieValue(const std::string& publisher_key) {
  const std::string input = "zelk-release dashboard\n" + publisher_key;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", byte);
    hex += text;
  }
  return hex;
}

void AddDashboardRoutes(httplib::Server& server, RecordStore& store, const std::string& publisher_key) {
  const std::string cookie = DashboardCookieValue(publisher_key);

  server.Get(kDashboardPath, [&store, publisher_key, cookie](const httplib::Request& request,
                                                       httplib::Response& response) {
    if (request.has_param("key")) {
      if (SameText(request.get_param_value("key"), publisher_key)) {
        GrantAndRedirect(response, publisher_key);
      } else {
        AskForKey(response, true);
      }
      return;
    }
    const bool allowed =
        (request.has_header("ApiKey") && SameText(request.get_header_value("ApiKey"), publisher_key)) ||
        SameText(CookieValue(request.get_header_value("Cookie"), kCookieName), cookie);
    if (!allowed) {
      AskForKey(response, false);
      return;
    }
    const DashboardData data = store.Summarize();
    Protect(response);
    response.status = 200;
    response.set_content(RenderDashboard(data, "Generated " + UtcNowText() + " from " +
                                                   std::to_string(data.records) + " records"),
                         "text/html; charset=utf-8");
  });

  server.Post(kDashboardPath, [publisher_key](const httplib::Request& request, httplib::Response& response) {
    httplib::Params form;
    httplib::detail::parse_query_text(request.body, form);
    const auto key = form.find("key");
    if (key != form.end() && SameText(key->second, publisher_key)) {
      GrantAndRedirect(response, publisher_key);
    } else {
      AskForKey(response, key != form.end());
    }
  });
}
