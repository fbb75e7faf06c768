// The program's start, from the process entry to the window shell's event loop.
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app_context.h"
#include "automation.h"
#include "bridge_key.h"
#include "gtk_shell.h"
#include "program.h"
#include "single_instance.h"
#include "webrtc_carrier.h"

namespace norvo {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  EmbeddedFiles files;
  std::unique_ptr<AppContext> context;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->context = std::make_unique<AppContext>(build_app_context(job->files));
  return nullptr;
}

// The context is large; it is built on a thread with a stack of its own, not the main one.
AppContext build_context_on_thread(EmbeddedFiles files) {
  ContextJob job{files, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc), rc);
    std::_Exit(1);
  }
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

[[noreturn]] void could_not_start(const char* error) {
  std::fprintf(stderr, "Norvo OS Remote Control could not start: %s\n", error);
  std::_Exit(1);
}

}  // namespace

[[noreturn]] void run_app(int argc, char** argv) {
  // The builder: this run's bridge key, fresh from the system's random source.
  std::string key = fresh_bridge_key();
  std::vector<std::string> arguments(argv, argv + argc);
  // The services in their order: the single instance (its second-start callback is wired once the
  // program exists), the deep links (Program::deep_link_take_arguments) and the clipboard
  // (GtkShell's clipboard calls).
  SingleInstance single_instance(kIdentifier);
  // The command handler is Program::handle_command; the context is built on a thread of its own.
  AppContext context = build_context_on_thread(embedded_page_files());
  // The automation override of the windows' browser arguments. WebKitGTK takes no such
  // arguments, so on this shell they reach no window.
  apply_automation_arguments(context.windows);
  // The opened link lives in the program, placed empty; the setup step is Program::setup_app.
  Program program(std::move(context), arguments, std::move(key));

  // Build the application. A second start hands its arguments over here and ends.
  if (single_instance.start(arguments) == SingleInstance::Start::HandedOver) std::exit(0);
  g_set_prgname(kIdentifier);
  if (!gtk_init_check(&argc, &argv)) could_not_start("no display to open the window on");
  g_set_application_name(kProductName);
  single_instance.serve([&program](const std::vector<std::string>& args, const std::string& cwd) {
    program.on_second_instance(args, cwd);
  });
  program.deep_link_take_arguments(arguments, false);
  GtkShell shell(program);
  program.attach_shell(&shell);
  WebrtcCarriers carriers(shell);
  program.attach_carriers(&carriers);

  // The ready event: the window "main" first, then the setup step; then the loop runs.
  if (!shell.create_windows()) could_not_start("the window could not be created");
  program.setup_app();
  gtk_main();
  std::exit(0);
}

}  // namespace norvo

int main(int argc, char** argv) { norvo::run_app(argc, argv); }
