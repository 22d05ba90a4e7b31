#include "framework/gtk/gtk_tray_colours.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cstring>
#include <string>

namespace vendelorbix::framework::gtk {
namespace {

std::uint8_t channel(double value) {
  return static_cast<std::uint8_t>(value * 255.0 + 0.5);
}

}  // namespace

Rgba8 theme_foreground() {
  // The path must name the CSS node ("window") and carry the class that
  // themes paint backgrounds with: GTK 3 matches selectors on node names, so
  // a path with only a widget type gets GTK's initial colour, not the
  // theme's.
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, gtk_window_get_type());
  gtk_widget_path_iter_set_object_name(path, 0, "window");
  gtk_widget_path_iter_add_class(path, 0, GTK_STYLE_CLASS_BACKGROUND);
  GtkStyleContext* style = gtk_style_context_new();
  gtk_style_context_set_path(style, path);
  GdkRGBA colour{0, 0, 0, 1};
  gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &colour);
  g_object_unref(style);
  gtk_widget_path_unref(path);
  return Rgba8{channel(colour.red), channel(colour.green), channel(colour.blue),
               channel(colour.alpha)};
}

DeclaredTrayColour::DeclaredTrayColour(std::function<void()> changed)
    : changed_(std::move(changed)) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return;
  display_ = display;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  selection_atom_ = XInternAtom(x, selection.c_str(), False);
  colours_atom_ = XInternAtom(x, "_NET_SYSTEM_TRAY_COLORS", False);
  gdk_window_add_filter(nullptr, &DeclaredTrayColour::filter, this);
}

DeclaredTrayColour::~DeclaredTrayColour() {
  if (display_)
    gdk_window_remove_filter(nullptr, &DeclaredTrayColour::filter, this);
}

void DeclaredTrayColour::refresh() {
  if (!display_)
    return;
  Display* x = GDK_DISPLAY_XDISPLAY(display_);
  gdk_x11_display_error_trap_push(display_);
  const Window owner = XGetSelectionOwner(x, selection_atom_);
  if (owner != None && owner != manager_) {
    // Added to the events GTK's own tray code already asks for on this
    // window: one client has one event mask per window.
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x, owner, &attributes)) {
      XSelectInput(x, owner, attributes.your_event_mask | PropertyChangeMask);
    }
  }
  manager_ = owner;
  gdk_x11_display_error_trap_pop_ignored(display_);
  read_colours();
}

void DeclaredTrayColour::read_colours() {
  foreground_.reset();
  if (manager_ == None)
    return;
  Display* x = GDK_DISPLAY_XDISPLAY(display_);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display_);
  const int status = XGetWindowProperty(x, manager_, colours_atom_, 0, 12, False, XA_CARDINAL,
                                        &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display_);
  if (status != Success || !data)
    return;
  // Format 32 comes as longs; the colours are 16-bit red, green, blue
  // triples, foreground first.
  if (type == XA_CARDINAL && format == 32 && count >= 3) {
    unsigned long values[3];
    for (int i = 0; i < 3; ++i) {
      unsigned long value;
      std::memcpy(&value, data + static_cast<std::size_t>(i) * sizeof(long), sizeof value);
      values[i] = value > 0xffff ? 0xffff : value;
    }
    const auto eight = [](unsigned long v) { return static_cast<std::uint8_t>(v >> 8); };
    foreground_ = Rgba8{eight(values[0]), eight(values[1]), eight(values[2]), 255};
  }
  XFree(data);
}

GdkFilterReturn DeclaredTrayColour::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* colour = static_cast<DeclaredTrayColour*>(self);
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type == PropertyNotify && colour->manager_ != None &&
      event->xproperty.window == colour->manager_ &&
      event->xproperty.atom == colour->colours_atom_) {
    colour->read_colours();
    if (colour->changed_)
      colour->changed_();
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace vendelorbix::framework::gtk
