#include "shell/export_path.h"

namespace vendelorbix::shell {
namespace {

// The last component that path iteration yields, with its offset; nothing
// when the path holds only separators and "." components.
std::optional<std::size_t> last_component_start(std::string_view path, std::string_view& name) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      name = part;
      return start;
    }
    if (slash == std::string_view::npos)
      break;
    end = slash;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> final_component(std::string_view path) {
  std::string_view name;
  if (!last_component_start(path, name) || name == "..")
    return std::nullopt;
  return name;
}

std::optional<std::string_view> parent_path(std::string_view path) {
  std::string_view name;
  const auto start = last_component_start(path, name);
  if (!start)
    return std::nullopt;
  return path.substr(0, *start);
}

}  // namespace vendelorbix::shell
