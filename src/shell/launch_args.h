#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vendelorbix::shell {

/// The process arguments after the program name; an argument that is not
/// valid UTF-8 is kept as nothing, so it never equals a switch.
using LaunchArgs = std::vector<std::optional<std::string>>;

/// Records argv once at start (main calls it); launch_args() reads afresh
/// from that record each time.
void record_process_args(int argc, char** argv);
LaunchArgs launch_args();
/// The arguments after the program name of a given argv.
LaunchArgs launch_args_from(int argc, const char* const* argv);

/// True when any argument is exactly "--qa-simulate-offline".
bool qa_simulate_offline(const LaunchArgs& args);
/// True when any argument is exactly "--qa-sentry-test-error".
bool qa_sentry_test_error(const LaunchArgs& args);

}  // namespace vendelorbix::shell
