// Threads for the library's background work: start, join with a time limit, the calling thread's
// id, and the cooperative pause gate through which a worker is held still between polls. A thread
// is never ended from outside: one that may hold a lock would leave it held.
#pragma once

#include <cstdint>
#include <memory>

namespace fpsensor::platform {

// A time limit that never runs out.
inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

using ThreadFunction = void (*)(void* context);

// The system's id of a thread: GetCurrentThreadId on Windows, a stable per-thread number
// elsewhere. Never 0.
using ThreadId = std::uint64_t;
ThreadId CurrentThreadId();

// One running (or finished) thread. Destroying the object forgets the thread without waiting: a
// thread still running carries on by itself.
class Thread {
 public:
  virtual ~Thread() = default;

  // Waits up to timeoutMs real milliseconds (kWaitForever: no limit); true once the thread has
  // ended. May be called again after a false result.
  virtual bool Join(std::uint32_t timeoutMs) = 0;

  // For a thread about to be forgotten that may not have returned yet (it may be inside a
  // driver call): the module holding this code stays loaded until the thread is out of it, so
  // unloading the library never unmaps code the thread would return into. Nothing happens
  // once the thread has ended. Windows: the thread holds a reference and ends with
  // FreeLibraryAndExitThread. POSIX: the shared object is never unloaded from then on.
  virtual void KeepModuleLoaded() = 0;
};

class ThreadStarter {
 public:
  // Starts fn(context) on a new thread at once; nullptr when the system cannot start one.
  virtual std::unique_ptr<Thread> Start(ThreadFunction fn, void* context) = 0;

 protected:
  ~ThreadStarter() = default;
};

// Starts a thread through the installed starter, else the system's.
std::unique_ptr<Thread> StartThread(ThreadFunction fn, void* context);
// Installs a starter for the whole process (not owned); nullptr restores the system's. Lets tests
// make thread creation fail.
void InstallThreadStarter(ThreadStarter* starter);
// CreateThread on Windows, std::thread elsewhere.
ThreadStarter& SystemThreadStarter();

namespace detail {

// A lock with one condition to wait on: the gate's logic is shared, the primitives are the
// platform's own.
class LockedCondition {
 public:
  LockedCondition();
  ~LockedCondition();
  LockedCondition(const LockedCondition&) = delete;
  LockedCondition& operator=(const LockedCondition&) = delete;

  void Lock();
  void Unlock();
  // With the lock held: releases it while waiting for a notification or for up to ms real
  // milliseconds (kWaitForever: no limit), then takes it back. May also return early.
  void Wait(std::uint32_t ms);
  void NotifyAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail

// Holds one worker thread still at its safe points, so the controlling thread can use what the
// worker shares with it without the worker touching it. The worker is never stopped anywhere
// else: it cannot be frozen inside the heap or a driver call.
//
// Worker:      if (gate.Enter()) { do { Poll(); } while (gate.Wait(100)); }  gate.Leave();
// Controller:  gate.RequestPause(); ...exclusive work...; gate.Resume();  and at the end
//              gate.RequestStop(); thread->Join(limit);
//
// One gate serves one worker for its whole life: a new worker thread gets a new gate.
class PauseGate {
 public:
  PauseGate() = default;
  PauseGate(const PauseGate&) = delete;
  PauseGate& operator=(const PauseGate&) = delete;

  // Worker side. Enter marks the worker as inside the gated loop; it is itself a safe point,
  // so a pause requested before the worker came in holds it at the door. False when a stop has
  // been requested. Leave must follow, whatever Enter returned.
  bool Enter();
  // The safe point between polls: waits ms real milliseconds, and for as long as a pause is in
  // force after that. Returns false as soon as a stop is requested, paused or not.
  bool Wait(std::uint32_t ms);
  void Leave();

  // Controller side. Returns true once the worker is parked at a safe point, or is not inside
  // the loop (not yet entered, or left); from then on it does no work until Resume. False when
  // timeoutMs ran out first: the pause stays in force and takes hold at the next safe point.
  bool RequestPause(std::uint32_t timeoutMs = kWaitForever);
  void Resume();
  // Waits up to timeoutMs for the worker to have called Leave: from then on it touches nothing
  // but the gate on its way out. True once it has.
  bool WaitLeft(std::uint32_t timeoutMs);
  // Wakes a paused or waiting worker so that it ends by itself. Stays in force.
  void RequestStop();

  bool PauseRequested() const;
  bool StopRequested() const;

 private:
  bool SafePointLocked(std::uint32_t ms);

  mutable detail::LockedCondition condition_;
  bool pause_ = false;
  bool stop_ = false;
  bool inside_ = false;
  bool parked_ = false;
  bool left_ = false;
};

}  // namespace fpsensor::platform
