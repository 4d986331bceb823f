// SITESHELPER_EXPORT marks the public API. The library is compiled with hidden visibility
// (app/CMakeLists.txt), so a shared libsiteshelper exports what the public headers declare
// and nothing of its internals: a host cannot come to depend on them, and they may change
// between releases. Classes are marked whole (their members, vtables and type information:
// an error thrown in the library is caught by type in the host), functions one by one.
// Inline code needs no mark; neither does a static build, where the mark changes nothing.
// A nested class is exported with its class unless marked SITESHELPER_HIDDEN.
#ifndef SITESHELPER_UTILS_EXPORT_H_
#define SITESHELPER_UTILS_EXPORT_H_

#define SITESHELPER_EXPORT __attribute__((visibility("default")))
// For a private part of an exported class (a pimpl), which would otherwise be exported with it.
#define SITESHELPER_HIDDEN __attribute__((visibility("hidden")))

#endif  // SITESHELPER_UTILS_EXPORT_H_
