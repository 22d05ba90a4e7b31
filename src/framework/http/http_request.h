#pragma once

// Framework-internal: a fetch's request as the page describes it, read and
// checked before anything is made of it. What a page may not send is refused
// here with the texts of http_refusals.h, so nothing it sets can frame the
// message, steer the connection or reach a host other than the URL's.

#include <simdjson.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/http/http_types.h"
#include "support/result.h"
#include "support/url/url.h"

namespace vendelorbix::framework {

/// A header the page set, checked: its name must be a token that neither
/// frames the message nor steers the connection, and its value may not
/// break the request apart. Pure. Any thread.
support::Result<void> http_check_request_header(std::string_view name, std::string_view value);

/// The method as it goes out. As fetch has it, DELETE, GET, HEAD, OPTIONS,
/// POST and PUT are upper-cased whatever case the page wrote; other tokens go
/// as they are; CONNECT, TRACE and TRACK (any case) and a text that is not a
/// token are refused. Pure. Any thread.
support::Result<std::string> http_normalize_method(std::string_view method);

/// Refuses a request URL with a user name or password (curl would send them
/// as Basic authorization); the text shows the URL without them. Pure. Any
/// thread.
support::Result<void> http_check_request_url(const support::url::Url& url);

/// The reason a body longer than `max_body` bytes is refused with. Pure. Any
/// thread.
std::string http_body_too_large(std::size_t max_body);

/// Reads fetch's `clientConfig`: method, url, headers, data, connectTimeout,
/// timeout. `raw` is the body the bridge carried as bytes, which stands in for
/// the null the JSON holds under `data`; it becomes the request's body as it
/// is, without a copy. A body of more than `max_body` bytes is refused, one
/// in JSON before any of it is built. Any thread.
support::Result<HttpRequestParams> http_read_request(simdjson::ondemand::value client_config,
                                                     std::optional<ByteBlock>& raw,
                                                     std::size_t max_body);

/// Reads a request id. Any thread.
support::Result<std::uint32_t> http_read_rid(simdjson::ondemand::value value);

}  // namespace vendelorbix::framework
