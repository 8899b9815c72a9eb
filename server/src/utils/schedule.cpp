#include "utils/schedule.h"

#include <exception>
#include <thread>
#include <utility>

#include "utils/log.h"

namespace utils {
namespace {

// The task whose job runs on this thread.
thread_local StopSignal currentTask;

// One run. An exception (a library call that throws on a hostile answer)
// ends this run only: it is logged and the task goes on one period later.
void RunOnce(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    LOG("scheduled task: run ended by an exception:", e.what());
  } catch (...) {
    LOG("scheduled task: run ended by an exception");
  }
}

}  // namespace

void ScheduledTask::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool ScheduledTask::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool ScheduledTask::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool ScheduledTask::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return ended_; });
}

void ScheduledTask::Run(std::function<void()> job, std::chrono::milliseconds period,
                        std::chrono::milliseconds initialDelay) {
  // Waits `d` or until stopped; true when the task goes on.
  auto pause = [this](std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return stopped_; });
  };
  if (pause(initialDelay)) {
    for (;;) {
      RunOnce(job);
      if (!pause(period)) break;
    }
  }
  // What the job holds goes before the end is reported.
  job = nullptr;
  currentTask.reset();
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

StopSignal schedule(std::function<void()> job, std::chrono::milliseconds period,
                    std::chrono::milliseconds initialDelay) {
  auto task = std::make_shared<ScheduledTask>();
  std::thread([task, job = std::move(job), period, initialDelay]() mutable {
    currentTask = task;
    task->Run(std::move(job), period, initialDelay);
  }).detach();
  return task;
}

StopSignal CurrentTask() {
  return currentTask;
}

}  // namespace utils
