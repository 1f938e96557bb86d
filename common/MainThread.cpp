/*
 * Runs work on one bound thread for the whole process. Run binds the calling thread and loops: it
 * runs the earliest due timer job first, then one queued task, and otherwise sleeps on the
 * condition variable until something is queued, a timer is added, Quit is called or the earliest
 * timer falls due. Synchronize blocks its caller until the task has run and rethrows the task's
 * error; Post only queues. A job that returns a nonzero millisecond count is scheduled again that
 * far ahead.
 */
#include "common/MainThread.h"

namespace qz {

TMainThreadQueue& TMainThreadQueue::Instance() {
    static TMainThreadQueue queue;
    return queue;
}

void TMainThreadQueue::BindToCurrentThread() {
    std::lock_guard<std::mutex> lock(m_);
    mainId_ = std::this_thread::get_id();
}

bool TMainThreadQueue::IsMainThread() const {
    std::lock_guard<std::mutex> lock(m_);
    return mainId_ == std::this_thread::get_id();
}

void TMainThreadQueue::Synchronize(const std::function<void()>& fn) {
    auto task = std::make_shared<Task>();
    {
        std::unique_lock<std::mutex> lock(m_);
        // Running inline here avoids a deadlock, because the bound thread waiting on its own queue
        // would never run the task. It also covers the case where no Run loop is taking tasks.
        if (!running_ || mainId_ == std::this_thread::get_id()) {
            lock.unlock();
            fn();
            return;
        }
        task->fn = fn;
        task->waited = true;
        queue_.push_back(task);
        cv_.notify_all();
        // The task is shared so that Run can mark it done after the lock was dropped; the wait
        // ends only when that happens.
        cv_.wait(lock, [&] { return task->done; });
    }
    if (task->error) std::rethrow_exception(task->error);
}

void TMainThreadQueue::Post(std::function<void()> fn) {
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    std::lock_guard<std::mutex> lock(m_);
    queue_.push_back(task);
    cv_.notify_all();
}

void TMainThreadQueue::Schedule(std::function<uint32_t()> job) {
    std::lock_guard<std::mutex> lock(m_);
    timers_.push_back({std::chrono::steady_clock::now(), std::move(job)});
    cv_.notify_all();
}

void TMainThreadQueue::Run(const std::function<void(const std::exception&)>& onError) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(m_);
    mainId_ = std::this_thread::get_id();
    running_ = true;
    for (;;) {
        // A due job first.
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (due == timers_.end() || it->due < due->due) due = it;
        // After Quit no timer job runs, but queued tasks are still drained before the loop ends.
        if (!quit_ && due != timers_.end() && due->due <= Clock::now()) {
            std::function<uint32_t()> job = std::move(due->job);
            timers_.erase(due);
            lock.unlock();
            uint32_t next = 0;
            try {
                next = job();
            } catch (const std::exception& e) {
                if (onError) onError(e);
            } catch (...) {
            }
            lock.lock();
            // Returning zero ends the job; returning 250 runs it again about 250 ms after it
            // returned.
            if (next) timers_.push_back({Clock::now() + std::chrono::milliseconds(next), std::move(job)});
            continue;
        }
        if (queue_.empty()) {
            if (quit_) break;  // quit with nothing left to do
            const size_t timerCount = timers_.size();
            // Comparing the count catches a new Schedule: the earliest job may have changed, so
            // the choice is made again.
            auto woken = [&] { return quit_ || !queue_.empty() || timers_.size() != timerCount; };
            if (due == timers_.end()) {
                cv_.wait(lock, woken);
            } else {
                // A copy: Schedule on another thread may move the job list while we wait.
                const Clock::time_point until = due->due;
                cv_.wait_until(lock, until, woken);
            }
            continue;
        }
        auto task = queue_.front();
        queue_.pop_front();
        lock.unlock();
        try {
            task->fn();
        } catch (const std::exception& e) {
            // A waiting caller gets its own error back; posted work reports it here.
            if (task->waited)
                task->error = std::current_exception();
            else if (onError)
                onError(e);
        } catch (...) {
            if (task->waited) task->error = std::current_exception();
        }
        lock.lock();
        task->done = true;
        cv_.notify_all();
    }
    running_ = false;
    quit_ = false;  // a Quit that came before Run still ended this run
}

void TMainThreadQueue::Quit() {
    std::lock_guard<std::mutex> lock(m_);
    quit_ = true;
    cv_.notify_all();
}

}  // namespace qz
