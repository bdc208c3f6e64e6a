/*
 * Answers requests for the dashboard path. A client is let in when it sends the publisher key in
 * an ApiKey header or holds the cookie derived from it; any other client gets the key form. A
 * correct key sent by form POST or in the key query parameter is exchanged for a redirect that
 * sets the cookie, and a wrong one gets the form with a notice. Protect adds the same headers to
 * the form, the redirect and the page. Only a client that is let in causes the store to be
 * summarized and the page rendered.
 */
#include "dashboard_route.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdio>
#include <optional>

#include "base/text_kit.h"
#include "dashboard.h"
#include "record_store.h"

namespace {

constexpr const char* kCookieName = "zelk_dashboard";

// The value of cookie `name` in a Cookie header ("a=1; zelk_dashboard=..."); empty when absent.
std::string CookieValue(const std::string& header, const std::string& name) {
  // Walks the ';'-separated pairs, dropping leading spaces; the first pair that starts with the
  // whole "name=" wins, so a longer cookie name ending in this one never matches.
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

void Protect(HttpResponse& response) {
  // no-store keeps the figures, and the redirect that sets the cookie, out of any cache.
  response.Set("Cache-Control", "no-store");
  // Only inline styles may load; scripts, images, fonts and frames are refused, and the form may
  // post only to this origin.
  response.Set("Content-Security-Policy",
                      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                      "frame-ancestors 'none'; base-uri 'none'");
  response.Set("Referrer-Policy", "no-referrer");
  response.Set("X-Content-Type-Options", "nosniff");
  response.Set("X-Frame-Options", "DENY");
}

void AskForKey(HttpResponse& response, bool wrong_key) {
  Protect(response);
  // 401 answers both a missing and a wrong key; only wrong_key adds the notice paragraph.
  response.Content(
      401,
      std::string("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                  "<title>Zelk Go analytics</title></head><body>\n<h1>Zelk Go analytics</h1>\n") +
          (wrong_key ? "<p id=\"wrong-key\">That is not the publisher key.</p>\n" : "") +
          "<form method=\"post\" action=\"" + kDashboardPath +
          "\"><label>Publisher key <input type=\"password\" name=\"key\" autocomplete=\"off\"></label> "
          "<button type=\"submit\">Open</button></form>\n</body></html>\n",
      "text/html; charset=utf-8");
}

void GrantAndRedirect(HttpResponse& response, const std::string& publisher_key) {
  Protect(response);
  // 303 makes the browser follow with a GET, so reloading the page does not send the key form
  // again.
  response.status = 303;
  response.Set("Location", kDashboardPath);
  // The cookie holds the digest, not the key, and goes back only for the dashboard path, only over
  // HTTPS, and out of reach of scripts.
  response.Set("Set-Cookie", std::string(kCookieName) + "=" + DashboardCookieValue(publisher_key) +
                                        "; Path=" + kDashboardPath +
                                        "; Max-Age=43200; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace

std::string DashboardCookieValue(const std::string& publisher_key) {
  // The fixed prefix ties the digest to this use; a given key always yields the same 64 lowercase
  // hex characters, and a new publisher key matches no earlier cookie.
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

HttpResponse AnswerDashboard(const HttpRequest& request, RecordStore& store, const std::string& publisher_key) {
  HttpResponse response;
  if (request.method == "POST") {
    std::optional<std::string> key;
    // When the form has several key fields, the last one counts.
    for (const auto& [name, value] : ParseFormText(request.body)) {
      if (name == "key") key = value;
    }
    if (key && SameSecret(*key, publisher_key)) {
      GrantAndRedirect(response, publisher_key);
    } else {
      // A form with no key field gets the plain form; a key that does not match gets the notice.
      AskForKey(response, key.has_value());
    }
    return response;
  }
  // Any key parameter is judged at once; such a request never falls through to the header or
  // cookie check.
  if (const std::optional<std::string> key = request.Param("key")) {
    if (SameSecret(*key, publisher_key)) {
      GrantAndRedirect(response, publisher_key);
    } else {
      AskForKey(response, true);
    }
    return response;
  }
  // HeaderCount keeps a request with no ApiKey header from being compared by header, so it is
  // judged by its cookie alone; the cookie is compared with the digest of the current key.
  const bool allowed =
      (request.HeaderCount("ApiKey") > 0 && SameSecret(request.Header("ApiKey"), publisher_key)) ||
      SameSecret(CookieValue(request.Header("Cookie"), kCookieName), DashboardCookieValue(publisher_key));
  if (!allowed) {
    AskForKey(response, false);
    return response;
  }
  // Summarized on each request, so each visit shows the store as it is then.
  const DashboardData data = store.Summarize();
  Protect(response);
  response.Content(200,
                   RenderDashboard(data, "Generated " + UtcNowText() + " from " + std::to_string(data.records) +
                                             " records"),
                   "text/html; charset=utf-8");
  return response;
}
