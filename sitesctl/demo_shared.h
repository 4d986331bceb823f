// The part of sitesctl demo that shows two processes sharing one site's limits.
#ifndef SITESCTL_DEMO_SHARED_H_
#define SITESCTL_DEMO_SHARED_H_

namespace sitesctl {

// Two processes, each with a sites helper of its own on one scratch SQLite state store, take
// turns checking one limited site, `step` simulated seconds apart from `start`; then the
// total beside what limiters of their own would have allowed. Prints to standard output.
void show_shared_limits(double start, int step);

// A copy of the catalogue replaced under a running helper and reloaded (demo_reload.cpp): a
// limited site checked before and after keeps its limiter's state. Prints to standard output.
void show_reload(double start);

}  // namespace sitesctl

#endif  // SITESCTL_DEMO_SHARED_H_
