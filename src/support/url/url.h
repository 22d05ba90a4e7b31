#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/url/encoding.h"

namespace vendelorbix::support::url {

// A parsed absolute URL. Instances come only from parse(), so every one is valid and its
// serialisation parses back to itself.
class Url {
 public:
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialized host ("" when there is none; file URLs may also have an empty host).
  const std::string& host() const { return host_ ? *host_ : empty_; }
  bool has_host() const { return host_.has_value(); }
  // Absent when not written or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialized path: the opaque text, or "/" before each segment.
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // http, https, ws, wss, ftp and file.
  bool is_special() const;

  std::string serialize(bool exclude_fragment = false) const;
  std::string href() const { return serialize(); }
  std::string protocol() const { return scheme_ + ":"; }
  std::string host_with_port() const;
  std::string hostname() const { return host(); }
  std::string port_string() const { return port_ ? std::to_string(*port_) : std::string(); }
  std::string pathname() const { return path(); }
  std::string search() const;
  std::string hash() const;
  // ASCII serialisation of the origin: "scheme://host[:port]" for http, https, ws, wss and
  // ftp, the inner URL's origin for blob: URLs wrapping http or https, otherwise "null".
  std::string origin() const;

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> opaque_path_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  static inline const std::string empty_;
};

// Parses UTF-8 input as an absolute URL, or relative to base when one is given. Bytes that are
// not valid UTF-8 are read as U+FFFD. nullopt when the input is not a valid URL.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace vendelorbix::support::url
