#include "shell/launch_args.h"
#include "shell/run.h"

int main(int argc, char** argv) {
  vendelorbix::shell::record_process_args(argc, argv);
  return vendelorbix::shell::run();
}
