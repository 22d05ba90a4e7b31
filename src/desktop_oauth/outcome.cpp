/*
 * Turns an OAuthOutcome into compact JSON for command answers and test output. status_name maps
 * each status to its wire name, to_json adds a code or errorCode field only for the two statuses
 * that carry a value, and the stream operator writes that same JSON.
 */
#include "desktop_oauth/outcome.h"

#include <ostream>

#include "support/json/json_writer.h"

namespace vendelorbix::desktop_oauth {
namespace {

const char* status_name(OAuthOutcome::Status status) {
  switch (status) {
    case OAuthOutcome::Status::kCode:
      return "code";
    case OAuthOutcome::Status::kProviderError:
      return "provider_error";
    case OAuthOutcome::Status::kRefused:
      return "refused";
    case OAuthOutcome::Status::kInterrupted:
      return "interrupted";
    case OAuthOutcome::Status::kCancelled:
      return "cancelled";
    case OAuthOutcome::Status::kTimedOut:
      return "timed_out";
  }
  // Reached only for a value outside the enumerators; such a status is written as refused.
  return "refused";
}

}  // namespace

std::string OAuthOutcome::to_json() const {
  support::json::Writer w;
  w.begin_object().key("status").string(status_name(status));
  if (status == Status::kCode)
    w.key("code").string(value);
  else if (status == Status::kProviderError)
    w.key("errorCode").string(value);
  w.end_object();
  return w.take();
}

std::ostream& operator<<(std::ostream& out, const OAuthOutcome& outcome) {
  return out << outcome.to_json();
}

}  // namespace vendelorbix::desktop_oauth
