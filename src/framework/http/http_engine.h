#pragma once

// Framework-internal: the curl side of the HTTP facility.

#include <memory>
#include <string>

#include "framework/http/http_transfer.h"

namespace vendelorbix::framework {

/// One thread that runs every network transfer of the facility through a
/// curl multi handle, with a cookie store shared by all of them and saved to
/// `cookie_jar` (empty: kept in memory). Redirects are followed here, one hop
/// at a time: each URL a redirect leads to passes the transfer's scope before
/// anything is sent to it, the method and body change as the fetch standard
/// says, and at most 20 are followed. Any thread.
class HttpEngine {
 public:
  explicit HttpEngine(std::string cookie_jar);
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  /// Starts the transfer; its waiters learn how it goes.
  void start(std::shared_ptr<HttpTransfer> transfer);
  /// Stops the transfer and frees its connection; waiters get
  /// "request cancelled".
  void cancel(std::shared_ptr<HttpTransfer> transfer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vendelorbix::framework
