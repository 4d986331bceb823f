// Clang's thread-safety annotations, so that the compiler checks which lock guards which
// member (-Wthread-safety, on in every clang build). Other compilers see nothing.
//
// Use them with siteshelper::utils::Mutex and MutexLock (app/utils/mutex.h): libstdc++'s std::mutex
// carries no annotations, so a member guarded by a std::mutex cannot be checked.
//
//   Mutex mutex_;
//   int count_ SITES_GUARDED_BY(mutex_);
//   void bump() SITES_REQUIRES(mutex_);   // callers hold mutex_
//   void add() SITES_EXCLUDES(mutex_);    // takes mutex_ itself
//
// A lambda run under the lock by a helper is a function of its own to the analysis: give it
// SITES_REQUIRES(mutex_) after its parameter list.
#ifndef SITESHELPER_UTILS_THREAD_ANNOTATIONS_H_
#define SITESHELPER_UTILS_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define SITES_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SITES_THREAD_ANNOTATION(x)
#endif

// On a class: objects of it are locks.
#define SITES_CAPABILITY(name) SITES_THREAD_ANNOTATION(capability(name))
// On an RAII class: it holds the lock its constructor acquires until its destructor.
#define SITES_SCOPED_CAPABILITY SITES_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only while the lock is held.
#define SITES_GUARDED_BY(lock) SITES_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer member: what it points to is read and written only while the lock is held.
#define SITES_PT_GUARDED_BY(lock) SITES_THREAD_ANNOTATION(pt_guarded_by(lock))
// On a function: its callers hold the lock (or, for EXCLUDES, do not).
#define SITES_REQUIRES(...) SITES_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SITES_EXCLUDES(...) SITES_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it acquires or releases the lock (no argument: the object's own).
#define SITES_ACQUIRE(...) SITES_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SITES_RELEASE(...) SITES_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SITES_TRY_ACQUIRE(...) SITES_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it returns a reference to the lock named.
#define SITES_RETURN_CAPABILITY(lock) SITES_THREAD_ANNOTATION(lock_returned(lock))
// On a function the analysis cannot follow; say why beside each use.
#define SITES_NO_THREAD_SAFETY_ANALYSIS SITES_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // SITESHELPER_UTILS_THREAD_ANNOTATIONS_H_
