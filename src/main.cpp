/*
 * Records the process arguments, then returns the application run's result.
 */
#include "app/run.h"
#include "shell/launch_args.h"

int main(int argc, char** argv) {
  vendelorbix::shell::record_process_args(argc, argv);
  return vendelorbix::app::run();
}
