#pragma once

// Framework-internal: the types the HTTP facility's parts share.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/byte_block.h"
#include "support/url/url.h"

namespace vendelorbix::framework {

/// Header lines in the order they were given or received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// ASCII case-insensitive header name comparison. Any thread.
bool http_same_header_name(std::string_view a, std::string_view b);

/// The URL as a refusal may show it: without its user name and password. Any
/// thread.
std::string http_url_without_credentials(const support::url::Url& url);

/// What a page asked for, after its arguments were checked.
struct HttpRequestParams {
  std::string method;
  std::string url;
  HttpHeaders headers;
  /// As the page gave it: the bridge's own memory when it came as bytes.
  std::optional<ByteBlock> body;
  std::optional<long> connect_timeout_ms;
  std::optional<long> timeout_ms;
};

/// The head of the final response (after redirects); `url` is the URL that
/// answered it.
struct HttpHead {
  long status = 0;
  std::string status_text;
  HttpHeaders headers;
  std::string url;
};

/// A piece of a response body; `done` marks the last one. The bytes of a
/// received body come in a sealed shared payload (ByteBlock::shared_fd).
struct HttpChunk {
  ByteBlock bytes;
  bool done = false;
};

}  // namespace vendelorbix::framework
