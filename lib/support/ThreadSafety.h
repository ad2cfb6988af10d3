//===- ThreadSafety.h - Locks whose use the compiler checks ----*- C++ -*-===//
//
// Every mutex of the runtime is a `Mutex`, every member it guards says so
// with GUARDED_BY, and every function that expects a lock held or free says
// so with REQUIRES or EXCLUDES. Clang's -Wthread-safety then finds the member
// read without its lock that a comment would let through; under GCC the
// attributes are empty.
//
// `Condition` waits with a `Mutex` held. It is constant-initialised and never
// destroyed, so a global needs no static constructor, and a forked child,
// whose parent's threads may still count as a condition's waiters, never
// waits for them in a destruction.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_SUPPORT_THREADSAFETY_H
#define QUORV_TAV_SUPPORT_THREADSAFETY_H

#include <chrono>
#include <ctime>
#include <mutex>
#include <pthread.h>

#if defined(__clang__)
#define QUORV_TAV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QUORV_TAV_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QUORV_TAV_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY QUORV_TAV_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) QUORV_TAV_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) QUORV_TAV_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...)                                                          \
  QUORV_TAV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUORV_TAV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUORV_TAV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...)                                                       \
  QUORV_TAV_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUORV_TAV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...)                                                   \
  QUORV_TAV_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QUORV_TAV_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS                                              \
  QUORV_TAV_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace quorv::tav::runtime::impl {

/// An absolute time as the pthread calls take it.
template <typename Clock, typename Duration>
timespec clockTimespec(std::chrono::time_point<Clock, Duration> time) {
  auto sinceEpoch = time.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
      sinceEpoch - seconds);
  timespec result{};
  result.tv_sec = static_cast<time_t>(seconds.count());
  result.tv_nsec = static_cast<long>(nanoseconds.count());
  return result;
}
inline timespec monotonicTimespec(std::chrono::steady_clock::time_point time) {
  return clockTimespec(time);
}
template <typename Duration>
timespec realTimeTimespec(
    std::chrono::time_point<std::chrono::system_clock, Duration> time) {
  return clockTimespec(time);
}

class CAPABILITY("mutex") Mutex {
public:
  constexpr Mutex() = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  void lock() ACQUIRE() { mutex.lock(); }
  void unlock() RELEASE() { mutex.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mutex.try_lock(); }
  /// Waits for the lock until `deadline` at most, without polling: for the
  /// fatal path, whose failure may have struck the lock's holder. Waits on
  /// the real-time clock, whose steps move the bound: ThreadSanitizer sees a
  /// timed lock of that clock, not of the monotonic one, and would report
  /// the unlock of a lock it never saw taken.
  bool tryLockUntil(std::chrono::steady_clock::time_point deadline)
      TRY_ACQUIRE(true) {
    auto left = deadline - std::chrono::steady_clock::now();
    timespec until = realTimeTimespec(std::chrono::system_clock::now() + left);
    return pthread_mutex_timedlock(mutex.native_handle(), &until) == 0;
  }

private:
  friend class Condition;
  std::mutex mutex;
};

/// Holds a `Mutex` for its scope; `unlock` and `lock` let go of it and take
/// it again within the scope.
class SCOPED_CAPABILITY MutexLock {
public:
  explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : mutex(mutex) {
    mutex.lock();
  }
  ~MutexLock() RELEASE() {
    if (held)
      mutex.unlock();
  }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

  void unlock() RELEASE() {
    held = false;
    mutex.unlock();
  }
  void lock() ACQUIRE() {
    mutex.lock();
    held = true;
  }

private:
  Mutex &mutex;
  bool held = true;
};

class Condition {
public:
  constexpr Condition() = default;
  Condition(const Condition &) = delete;
  Condition &operator=(const Condition &) = delete;

  /// Lets go of `mutex` until notified, then takes it again; may also wake
  /// without a notification, so callers wait in a loop on what they wait
  /// for.
  void wait(Mutex &mutex) REQUIRES(mutex) {
    pthread_cond_wait(&condition, mutex.mutex.native_handle());
  }
  /// As `wait`, until `deadline` at most; false once it has passed.
  bool waitUntil(Mutex &mutex, std::chrono::steady_clock::time_point deadline)
      REQUIRES(mutex) {
    timespec until = monotonicTimespec(deadline);
    pthread_cond_clockwait(&condition, mutex.mutex.native_handle(),
                           CLOCK_MONOTONIC, &until);
    return std::chrono::steady_clock::now() < deadline;
  }
  void notifyOne() { pthread_cond_signal(&condition); }
  void notifyAll() { pthread_cond_broadcast(&condition); }

private:
  pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
};

} // namespace quorv::tav::runtime::impl

#endif
