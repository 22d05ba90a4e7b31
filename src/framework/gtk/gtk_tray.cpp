#include "framework/gtk/gtk_tray.h"

#include "framework/gtk/gtk_util.h"

namespace vendelorbix::framework::gtk {
namespace {

constexpr const char* kItemId = "vx-item-id";

// The theme's text colour: a template image is a shape in its alpha
// channel, drawn in whatever colour reads as foreground on this desktop.
GdkRGBA foreground_colour() {
  GdkRGBA colour{0, 0, 0, 1};
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, gtk_window_get_type());
  GtkStyleContext* style = gtk_style_context_new();
  gtk_style_context_set_path(style, path);
  gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &colour);
  g_object_unref(style);
  gtk_widget_path_unref(path);
  return colour;
}

guchar channel(double value) {
  return static_cast<guchar>(value * 255.0 + 0.5);
}

GdkPixbuf* icon_pixbuf(const Image& image, bool as_template) {
  if (!image.rgba || image.width == 0 || image.height == 0)
    return nullptr;
  const int width = static_cast<int>(image.width);
  const int height = static_cast<int>(image.height);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  guchar* out = gdk_pixbuf_get_pixels(pixbuf);
  const GdkRGBA colour = foreground_colour();
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  for (std::size_t y = 0; y < image.height; ++y) {
    const std::uint8_t* from = image.rgba + y * row_bytes;
    guchar* to = out + y * stride;
    for (std::size_t x = 0; x < row_bytes; x += 4) {
      if (as_template) {
        to[x] = channel(colour.red);
        to[x + 1] = channel(colour.green);
        to[x + 2] = channel(colour.blue);
        to[x + 3] = static_cast<guchar>(from[x + 3] * colour.alpha);
      } else {
        for (std::size_t c = 0; c < 4; ++c)
          to[x + c] = from[x + c];
      }
    }
  }
  return pixbuf;
}

}  // namespace

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

GtkTray::GtkTray(TraySpec spec, std::function<void(const std::string&)> on_menu)
    : spec_(std::move(spec)), on_menu_(std::move(on_menu)) {
  GdkPixbuf* pixbuf = icon_pixbuf(spec_.icon, spec_.icon_as_template);
  icon_ = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
  if (pixbuf)
    g_object_unref(pixbuf);
  if (!spec_.id.empty())
    gtk_status_icon_set_name(icon_, spec_.id.c_str());
  gtk_status_icon_set_title(icon_, spec_.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip.c_str());

  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const MenuItem& entry : spec_.menu.items) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    g_object_set_data_full(as<GObject>(item), kItemId, g_strdup(entry.id.c_str()), g_free);
    connect(item, "activate", &on_item, this);
    gtk_menu_shell_append(as<GtkMenuShell>(menu_), item);
    gtk_widget_show(item);
  }

  connect(icon_, "button-press-event", &on_button, this);
  connect(icon_, "button-release-event", &on_button, this);
  gtk_status_icon_set_visible(icon_, TRUE);
}

GtkTray::~GtkTray() {
  g_signal_handlers_disconnect_matched(icon_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  gtk_status_icon_set_visible(icon_, FALSE);
  g_object_unref(icon_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

gboolean GtkTray::on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  TrayIconEvent out;
  switch (event->button) {
    case 1:
      out.button = MouseButton::kLeft;
      break;
    case 2:
      out.button = MouseButton::kMiddle;
      break;
    case 3:
      out.button = MouseButton::kRight;
      break;
    default:
      return FALSE;
  }
  switch (event->type) {
    case GDK_BUTTON_PRESS:
      out = {TrayIconEvent::Kind::kClick, out.button, ButtonState::kDown};
      break;
    case GDK_2BUTTON_PRESS:
      out = {TrayIconEvent::Kind::kDoubleClick, out.button, ButtonState::kDown};
      break;
    case GDK_BUTTON_RELEASE:
      out = {TrayIconEvent::Kind::kClick, out.button, ButtonState::kUp};
      break;
    default:
      return FALSE;
  }
  if (tray->spec_.on_icon_event)
    tray->spec_.on_icon_event(out);
  const bool opens_menu = out.kind == TrayIconEvent::Kind::kClick &&
                          out.state == ButtonState::kDown &&
                          (out.button == MouseButton::kRight ||
                           (out.button == MouseButton::kLeft && tray->spec_.menu_on_left_click));
  if (opens_menu && !tray->spec_.menu.items.empty()) {
    gtk_menu_popup(as<GtkMenu>(tray->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                   event->button, event->time);
  }
  return TRUE;
}

G_GNUC_END_IGNORE_DEPRECATIONS

void GtkTray::on_item(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  const auto* id = static_cast<const char*>(g_object_get_data(as<GObject>(item), kItemId));
  if (id && tray->on_menu_)
    tray->on_menu_(id);
}

}  // namespace vendelorbix::framework::gtk
