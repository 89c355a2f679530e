#include "rt/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/os.hpp"

namespace tavik::rt {

namespace {

// Leaked on purpose: runtime threads may still run while static destructors
// do at exit, so nothing here is ever destroyed.
struct RuntimeCell {
    std::mutex mu;
    std::atomic<asio::thread_pool*> pool{nullptr};
    std::string failure;  // set when building failed; every later call fails
};

RuntimeCell& cell() {
    static RuntimeCell* c = new RuntimeCell();
    return *c;
}

thread_local bool t_is_worker = false;

struct ThreadStart {
    void (*fn)(void*);
    void* arg;
    std::string name;
};

void* thread_entry(void* p) {
    auto* start = static_cast<ThreadStart*>(p);
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    auto fn = start->fn;
    auto arg = start->arg;
    delete start;
    fn(arg);
    return nullptr;
}

void worker_main(void* p) {
    t_is_worker = true;
    static_cast<asio::thread_pool*>(p)->attach();
}

}  // namespace

namespace detail {

void start_thread(const std::string& name, void (*fn)(void*), void* arg) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new ThreadStart{fn, arg, name};
    pthread_t th;
    int rc = pthread_create(&th, &attr, thread_entry, start);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        delete start;
        throw std::system_error(rc, std::generic_category(), "pthread_create");
    }
}

}  // namespace detail

std::size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return 1;
}

std::size_t worker_count_from(const char* env, std::size_t cpus) {
    if (env != nullptr && *env != '\0') {
        std::size_t n = 0;
        const char* end = env + std::strlen(env);
        auto [ptr, ec] = std::from_chars(env, end, n);
        if (ec == std::errc() && ptr == end && n > 0 && n <= 4096) return n;
    }
    return cpus > 0 ? cpus : 1;
}

asio::thread_pool& runtime_get() {
    auto& c = cell();
    if (auto* p = c.pool.load(std::memory_order_acquire)) return *p;
    std::lock_guard lk(c.mu);
    if (auto* p = c.pool.load(std::memory_order_acquire)) return *p;
    if (!c.failure.empty()) throw std::runtime_error(c.failure);
    std::size_t n = worker_count_from(std::getenv("TAVIK_WORKER_THREADS"), available_cpus());
    // No threads of its own: each worker is a named thread that attaches.
    auto* pool = new asio::thread_pool(0);
    try {
        for (std::size_t i = 0; i < n; ++i)
            detail::start_thread(std::string(kWorkerName) + "-" + std::to_string(i), worker_main, pool);
    } catch (const std::system_error& e) {
        // Workers already started keep serving the leaked pool; the runtime
        // itself counts as failed from now on.
        c.failure = "failed to build the async runtime: " + platform::os_error_text(e.code().value());
        throw std::runtime_error(c.failure);
    }
    c.pool.store(pool, std::memory_order_release);
    return *pool;
}

Executor runtime_executor() { return runtime_get().get_executor(); }

bool runtime_started() { return cell().pool.load(std::memory_order_acquire) != nullptr; }

bool on_runtime_thread() { return t_is_worker; }

}  // namespace tavik::rt
