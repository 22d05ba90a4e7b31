#pragma once

#include <string>

#include "support/result.h"
#include "support/url/url.h"

namespace vendelorbix::framework {

/// The response a data URL stands for.
struct DataUrlResponse {
  std::string mime_type;  // "text/plain;charset=US-ASCII" when the URL names none
  std::string body;
};

/// Decodes a data URL the way a browser's fetch does: the media type before
/// the first ',', percent-decoded data after it, and forgiving base64 when
/// the type ends in ";base64". Fails with "invalid data url". Any thread.
support::Result<DataUrlResponse> decode_data_url(const support::url::Url& url);

}  // namespace vendelorbix::framework
