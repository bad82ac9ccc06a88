#include "core/parallel.hpp"

#include <omp.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

namespace vormik {
namespace {

std::atomic<bool> forked_child{false};

void mark_forked_child() noexcept { forked_child.store(true, std::memory_order_relaxed); }

// The setting, created on first use from the runtime's default. The fork
// handler is installed at the same moment, before any region has run.
std::atomic<int>& setting() {
    static std::atomic<int> value = [] {
        pthread_atfork(nullptr, nullptr, &mark_forked_child);
        const int initial = omp_get_max_threads();
        return initial < 1 ? 1 : (initial > kMaxThreadCount ? kMaxThreadCount : initial);
    }();
    return value;
}

}  // namespace

int thread_setting() noexcept { return setting().load(std::memory_order_relaxed); }

void set_thread_setting(int n) {
    if (n <= 0) throw std::invalid_argument("Thread count must be >= 1, got " + std::to_string(n));
    if (n > kMaxThreadCount)
        throw std::invalid_argument("Thread count must be <= " + std::to_string(kMaxThreadCount) +
                                    ", got " + std::to_string(n));
    setting().store(n, std::memory_order_relaxed);
}

bool in_forked_child() noexcept {
    (void)setting();  // installs the fork handler
    return forked_child.load(std::memory_order_relaxed);
}

int region_thread_count(bool parallel) noexcept {
    if (!parallel || in_forked_child()) return 1;
    return thread_setting();
}

void FirstFailure::rethrow_if_failed() {
    if (!failed()) return;
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error = first_;
    }
    std::rethrow_exception(error);
}

void FirstFailure::record(std::exception_ptr error) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!first_) first_ = std::move(error);
    failed_.store(true, std::memory_order_relaxed);
}

}  // namespace vormik
