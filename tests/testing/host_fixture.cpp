/*
 * Creates a throwaway root folder and runs the real host inside it on the headless backend, with
 * the event loop on a thread of its own. HostApp's constructor works in a fixed order: it makes
 * the data folder, creates the backend and passes it to edit_backend, assembles the builder from
 * the launch arguments, builds the context, then builds the app. Each edit hook runs just before
 * the part it changes is consumed. A failed build throws, so a half-made host never reaches a
 * test. The loop's function reaches built_ through this, so the destructor drops the loop first.
 */
#include "testing/host_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "app/app_context.h"
#include "app/run.h"
#include "shell/app_assets.h"
#include "shell/presentation.h"

namespace vendelorbix::testing {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so after a successful call pattern holds the
  // name of the folder it created.
  std::string pattern = (std::filesystem::temp_directory_path() / "vx-test-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Every filesystem error is swallowed through ec, so a destructor never throws even when the
// folder is already gone.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

HostApp::HostApp() : HostApp(Options{}) {}

HostApp::HostApp(Options options) {
  // A real account already has its per-user data folder; the host only ever
  // creates its own folder inside it (the session writer lock).
  std::filesystem::create_directory(root_.path() + "/data");
  // backend_ keeps a plain pointer taken before ownership moves into the builder below; tests
  // reach the backend through it afterwards.
  auto backend = std::make_unique<framework::headless::HeadlessBackend>(root_.path());
  backend_ = backend.get();
  if (options.edit_backend)
    options.edit_backend(*backend_);
  framework::Builder builder = app::assemble_builder(options.args);
  builder.backend(std::move(backend));
  if (options.edit_builder)
    options.edit_builder(builder);
  // The no-op deleter lets the shared pointer refer to the object returned by shell::app_assets()
  // without ever deleting it.
  std::shared_ptr<const framework::AssetProvider> assets(&shell::app_assets(),
                                                         [](const framework::AssetProvider*) {});
  framework::Context context = app::build_app_context(assets);
  if (options.edit_context)
    options.edit_context(context);
  auto built = builder.build(std::move(context));
  if (!built.ok())
    throw std::runtime_error(built.error_text());
  built_.emplace(std::move(*built));
  // app_ is made from the built app's handle, so built_ must be filled first.
  app_.emplace(built_->handle());
  loop_ = std::make_unique<framework::headless::LoopThread>(
      *backend_, [this] { return built_->run(shell::handle_run_event); });
}

HostApp::~HostApp() {
  loop_.reset();
}

int HostApp::join() {
  return loop_->join();
}

std::optional<int> HostApp::join_for(std::chrono::milliseconds limit) {
  return loop_->join_for(limit);
}

}  // namespace vendelorbix::testing
