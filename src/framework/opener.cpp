#include "framework/opener.h"

#include "framework/app_core.h"
#include "framework/command_args.h"
#include "framework/facilities.h"
#include "framework/opener_scope.h"

namespace vendelorbix::framework {

const char* opener_click_script() {
  // Runs on the window in the bubble phase, after the page's own handlers,
  // so a click the page already handled (defaultPrevented) is left alone.
  return R"JS((function () {
  var schemes = ["http:", "https:", "mailto:", "tel:"];
  function nearestLink(event) {
    var path = event.composedPath ? event.composedPath() : [event.target];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && (node.localName === "a" || node.localName === "area") &&
          node.hasAttribute("href")) {
        return node;
      }
    }
    return null;
  }
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = nearestLink(event);
    if (!link) return;
    var target = typeof link.target === "string" ? link.target : link.target.baseVal;
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    var href = typeof link.href === "string" ? link.href : link.href.baseVal;
    var url;
    try { url = new URL(href, document.baseURI); } catch (e) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    var ipc = window.__HOST_IPC__;
    if (!ipc) return;
    event.preventDefault();
    ipc.invoke("plugin:opener|open_url", { url: url.href });
  });
})();
)JS";
}

Plugin opener_plugin() {
  Plugin plugin;
  plugin.name = "opener";
  plugin.init_script = opener_click_script();
  plugin.on_command = [](App& app, InvokeMessage message, const std::vector<CommandGrant>& grants) {
    if (message.command != "plugin:opener|open_url") {
      message.responder.reject_text(not_found_text(message.command));
      return;
    }
    CommandArgs args(message.command, message.args);
    auto url = args.text("url");
    if (!url.ok()) {
      message.responder.reject_text(url.error_text());
      return;
    }
    const auto& authority = app.context().authority;
    const ScopeEntries entries =
        authority ? authority->scope_entries(grants, "opener") : ScopeEntries{};
    // No allow entry names an application, so a call that names one
    // matches none of them.
    if (args.present("with")) {
      message.responder.reject_text("Not allowed to open url " + *url);
      return;
    }
    if (auto allowed = opener_allows(entries, *url); !allowed.ok()) {
      message.responder.reject_text(allowed.error_text());
      return;
    }
    std::shared_ptr<UrlOpener> opener = app.core()->backend->url_opener();
    if (!opener) {
      message.responder.reject_text("opening urls is not supported on this platform");
      return;
    }
    // Starting the handler can take a while (D-Bus activation), so it runs
    // on the blocking pool and the answer follows from there.
    Runtime& runtime = app.runtime();
    runtime.spawn(
        [&runtime, opener, url = std::move(*url), responder = message.responder]() -> Task<void> {
          // g++ 12 mishandles closures that own state inside co_await, so the
          // work only points at the frame's own copies.
          UrlOpener* handler = opener.get();
          const std::string* target = &url;
          auto work = [handler, target] { return handler->open(*target); };
          auto opened = co_await runtime.spawn_blocking(work);
          if (!opened.ok())
            responder.reject_text(opened.error_text());
          else if (!opened->ok())
            responder.reject_text("failed to open url: " + opened->error_text());
          else
            responder.resolve("null");
        });
  };
  return plugin;
}

}  // namespace vendelorbix::framework
