#pragma once

#include <optional>
#include <string_view>

namespace vendelorbix::shell {

/// The final component of a path the way ordinary path iteration sees it:
/// repeated "/" count as one and "." components are skipped. Nothing for an
/// empty path, the root, or a path that ends in "..".
std::optional<std::string_view> final_component(std::string_view path);

/// The path without its final component (trailing "/" may remain). Nothing
/// when there is no final component to take away (an empty path, the root).
std::optional<std::string_view> parent_path(std::string_view path);

}  // namespace vendelorbix::shell
