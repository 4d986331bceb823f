// sitesctl: make and inspect site definition files, manage the site store, and see what the
// sites helper hands out. The commands live in the sitesctl_commands library.
#include "commands.h"

int main(int argc, char** argv) { return sitesctl::run(argc, argv); }
