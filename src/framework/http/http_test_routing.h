#pragma once

// Framework-internal: where end-to-end tests send the facility's connections.
//
// Test builds only (automation on): the tests send the product's own https
// URLs to a server on loopback that presents a certificate only they trust.
// Routing the connection, rather than building the app with a test host,
// keeps the allow-list exactly as shipped. Read from the environment:
//   VX_TEST_HTTP_CONNECT_TO  one curl CONNECT_TO entry, "host:port:to-host:to-port"
//                            (empty parts match any host / port)
//   VX_TEST_HTTP_CA_FILE     the CA file trusted instead of the system's
// In every other build it does nothing.

#include <curl/curl.h>

#include <string>

namespace vendelorbix::framework {

/// Engine thread only.
class HttpTestRouting {
 public:
  HttpTestRouting();
  ~HttpTestRouting();
  HttpTestRouting(const HttpTestRouting&) = delete;
  HttpTestRouting& operator=(const HttpTestRouting&) = delete;

  /// Applies the routing to a transfer about to start.
  void apply(CURL* easy) const;

 private:
  curl_slist* connect_to_ = nullptr;
  std::string ca_file_;
};

}  // namespace vendelorbix::framework
