/*
 * Reads the test routing from the environment once, when constructed, and sets it on each curl
 * transfer passed to apply(); outside automation builds both do nothing.
 */
#include "framework/http/http_test_routing.h"

#include <cstdlib>

namespace vendelorbix::framework {

#if defined(VX_AUTOMATION) && VX_AUTOMATION

HttpTestRouting::HttpTestRouting() {
  // An unset or empty variable leaves that part of the routing off.
  if (const char* entry = std::getenv("VX_TEST_HTTP_CONNECT_TO"); entry && *entry)
    connect_to_ = curl_slist_append(nullptr, entry);
  if (const char* file = std::getenv("VX_TEST_HTTP_CA_FILE"); file && *file)
    ca_file_ = file;
}

void HttpTestRouting::apply(CURL* easy) const {
  if (connect_to_)
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to_);
  if (!ca_file_.empty())
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());
}

#else

HttpTestRouting::HttpTestRouting() = default;

void HttpTestRouting::apply(CURL*) const {}

#endif

// In both builds connect_to_ may stay null, and freeing a null list does nothing.
HttpTestRouting::~HttpTestRouting() {
  curl_slist_free_all(connect_to_);
}

}  // namespace vendelorbix::framework
