#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/config.h"

namespace vendelorbix::framework {

class App;

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct Menu {
  std::vector<MenuItem> items;
};

enum class MouseButton { kLeft, kRight, kMiddle };
enum class ButtonState { kUp, kDown };

/// A pointer event on the tray icon.
struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
  MouseButton button = MouseButton::kLeft;
  ButtonState state = ButtonState::kUp;
};

/// Everything needed to build a tray item. Handlers run on the main thread.
struct TraySpec {
  std::string id;
  /// The name a desktop shows for the item where it lists items by name;
  /// the application's product name when left empty.
  std::string title;
  std::string tooltip;
  Image icon;
  bool icon_as_template = false;
  Menu menu;
  bool menu_on_left_click = true;  // the right button always opens the menu
  std::function<void(App& app, const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent& event)> on_icon_event;
};

/// Failure text of a menu or tray that could not be made.
struct TrayError {
  std::string text;
};

}  // namespace vendelorbix::framework
