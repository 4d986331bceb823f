// sitesctl: make and inspect site definition files, manage the site store, and see what the
// sites helper hands out. The commands live in the sitesctl_commands library.
#include "app/utils/process_exit.h"
#include "commands.h"

// The output is flushed and checked, and the process ends without freeing what the
// command loaded (the operating system does that faster).
int main(int argc, char** argv) {
  siteshelper::utils::exit_without_teardown(sitesctl::run(argc, argv), "sitesctl");
}
