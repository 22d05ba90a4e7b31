#include "framework/gtk/gtk_tray_xembed.h"

#include "framework/gtk/gtk_pixbuf.h"
#include "framework/gtk/gtk_util.h"
#include "framework/tray_image.h"

namespace vendelorbix::framework::gtk {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

XEmbedTrayIcon::XEmbedTrayIcon(const TraySpec& spec, GtkWidget* menu)
    : spec_(spec), menu_(menu), tray_colour_([this] { redraw(); }) {
  // Made hidden: a visible status icon docks into the tray at once.
  icon_ = as<GtkStatusIcon>(g_object_new(gtk_status_icon_get_type(), "visible", FALSE, nullptr));
  if (!spec_.id.empty())
    gtk_status_icon_set_name(icon_, spec_.id.c_str());
  gtk_status_icon_set_title(icon_, spec_.title.c_str());
  gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip.c_str());
  redraw();
  connect(icon_, "button-press-event", &on_button, this);
  connect(icon_, "button-release-event", &on_button, this);
  connect(icon_, "notify::embedded", &on_embedded, this);
}

XEmbedTrayIcon::~XEmbedTrayIcon() {
  g_signal_handlers_disconnect_matched(icon_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  gtk_status_icon_set_visible(icon_, FALSE);
  g_object_unref(icon_);
}

void XEmbedTrayIcon::set_visible(bool visible) {
  gtk_status_icon_set_visible(icon_, visible ? TRUE : FALSE);
}

void XEmbedTrayIcon::redraw() {
  // A template is drawn in the colour the tray asks for. A tray that asks
  // for none is taken to be drawn in the desktop's theme, which many are
  // not (tint2's black panel, GNOME's dark top bar under a light theme): the
  // glyph then gets a rim of the opposite shade to read on either.
  const std::optional<Rgba8> declared = tray_colour_.foreground();
  const std::vector<std::uint8_t> pixels =
      tray_icon_pixels(spec_.icon, spec_.icon_as_template, declared.value_or(theme_foreground()),
                       declared ? GlyphEdge::kNone : GlyphEdge::kOppositeShade);
  GdkPixbuf* pixbuf = pixbuf_from_rgba(pixels.empty() ? nullptr : pixels.data(), spec_.icon.width,
                                       spec_.icon.height);
  if (!pixbuf)
    return;
  gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
  g_object_unref(pixbuf);
}

void XEmbedTrayIcon::on_embedded(GObject*, GParamSpec*, gpointer self) {
  auto* tray = static_cast<XEmbedTrayIcon*>(self);
  if (!gtk_status_icon_is_embedded(tray->icon_))
    return;
  tray->tray_colour_.refresh();
  tray->redraw();
}

gboolean XEmbedTrayIcon::on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<XEmbedTrayIcon*>(self);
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

}  // namespace vendelorbix::framework::gtk
