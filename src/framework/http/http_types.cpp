/*
 * Compares header names ASCII case-insensitively, and rebuilds a URL from scheme, host with port,
 * path, query and fragment, so its user name and password are left out.
 */
#include "framework/http/http_types.h"

#include <algorithm>

namespace vendelorbix::framework {

bool http_same_header_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only A-Z fold, so "Content-Type" equals "content-type"; other bytes, UTF-8 included,
           // must match exactly.
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string http_url_without_credentials(const support::url::Url& url) {
  std::string text = url.protocol() + "//" + url.host_with_port() + url.path();
  if (url.query())
    text += "?" + *url.query();
  if (url.fragment())
    text += "#" + *url.fragment();
  return text;
}

}  // namespace vendelorbix::framework
