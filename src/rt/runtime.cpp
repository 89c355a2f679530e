#include "rt/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "platform/os.hpp"

namespace tavik::rt {

namespace {

// Leaked on purpose: runtime threads may still run while static destructors
// do at exit, so nothing here is ever destroyed.
struct RuntimeCell {
    std::mutex mu;
    std::atomic<asio::io_context*> pool{nullptr};
    std::string failure;  // set when building failed; every later call fails
};

// A forked child has none of the parent's threads: the child handler drops
// the parent's runtime (leaked, its locks may be held by threads that do not
// exist here) and the next use builds a new one.
std::atomic<RuntimeCell*> g_cell{nullptr};
std::atomic<std::uint64_t> g_fork_generation{0};

// The object in `slot`, made on first use (and again after a fork).
template <class T>
T& made_on_first_use(std::atomic<T*>& slot) {
    T* p = slot.load(std::memory_order_acquire);
    if (p) return *p;
    auto* fresh = new T();
    if (slot.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *p;
}

RuntimeCell& cell() { return made_on_first_use(g_cell); }

thread_local bool t_is_worker = false;

void forget_parent_runtime();

struct ThreadStart {
    void (*fn)(void*);
    void* arg;
    std::string name;
    std::binary_semaphore named{0};
};

void* thread_entry(void* p) {
    auto* start = static_cast<ThreadStart*>(p);
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    auto fn = start->fn;
    auto arg = start->arg;
    start->named.release();  // the creator owns `start` from here on
    fn(arg);
    return nullptr;
}

void worker_main(void* p) {
    t_is_worker = true;
    auto* io = static_cast<asio::io_context*>(p);
    for (;;) {
        // Handlers of this module do not throw; should one do so anyway, the
        // worker reports it and goes on serving. Only std::exception is caught:
        // a thread-ending unwind must pass through.
        try {
            io->run();
            return;
        } catch (const std::exception& e) {
            std::string line = std::string("tavik_core: runtime worker: uncaught exception: ") + e.what() + "\n";
            (void)!::write(2, line.data(), line.size());
        }
    }
}

}  // namespace

namespace detail {

void start_thread(const std::string& name, void (*fn)(void*), void* arg) {
    // Signals belong to the interpreter's main thread, except the ones a
    // fault raises in the faulting thread itself: blocked, those would kill
    // the process without a traceback or a sanitizer report.
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, sig);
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
    // A thread is visible under its name once start_thread returns.
    start->named.acquire();
    delete start;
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

asio::io_context& runtime_get() {
    auto& c = cell();
    if (auto* p = c.pool.load(std::memory_order_acquire)) return *p;
    detail::watch_fork();
    std::lock_guard lk(c.mu);
    if (auto* p = c.pool.load(std::memory_order_acquire)) return *p;
    if (!c.failure.empty()) throw std::runtime_error(c.failure);
    std::size_t n = worker_count_from(std::getenv("TAVIK_WORKER_THREADS"), available_cpus());
    auto* pool = new asio::io_context(static_cast<int>(n));
    // Never runs out of work: the workers stay for the life of the process.
    new asio::executor_work_guard<Executor>(pool->get_executor());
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

namespace {

// Tasks from outside the runtime wait here; one posted drain serves them all.
struct Injector {
    std::mutex mu;
    std::vector<std::unique_ptr<detail::Task>> tasks;
    bool drain_posted = false;
};

std::atomic<Injector*> g_injector{nullptr};

Injector& injector() { return made_on_first_use(g_injector); }

void forget_parent_runtime() {
    g_cell.store(nullptr);
    g_injector.store(nullptr);
    t_is_worker = false;
    g_fork_generation.fetch_add(1);
}

void drain_injector() {
    auto& in = injector();
    std::vector<std::unique_ptr<detail::Task>> batch;
    // Keeps going while tasks keep coming, so that a burst of submissions
    // posts (and wakes a worker) only once.
    for (;;) {
        {
            std::lock_guard lk(in.mu);
            if (in.tasks.empty()) {
                in.drain_posted = false;
                return;
            }
            batch.swap(in.tasks);
        }
        for (auto& t : batch) {
            try {
                t->run();
            } catch (const std::exception& e) {
                std::string line = std::string("tavik_core: runtime task: uncaught exception: ") + e.what() + "\n";
                (void)!::write(2, line.data(), line.size());
            }
            t.reset();
        }
        batch.clear();
    }
}

}  // namespace

void detail::submit_task(std::unique_ptr<Task> t) {
    auto& io = runtime_get();
    auto& in = injector();
    bool post;
    {
        std::lock_guard lk(in.mu);
        in.tasks.push_back(std::move(t));
        post = !in.drain_posted;
        in.drain_posted = true;
    }
    if (post) asio::post(io, &drain_injector);
}

std::uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_acquire); }

namespace {
struct ForkHandlers {
    std::mutex mu;
    std::vector<void (*)()> child;
};
ForkHandlers& fork_handlers() {
    static auto* h = new ForkHandlers();
    return *h;
}
void run_child_handlers() {
    forget_parent_runtime();
    // Only the forking thread exists here; the list's lock may have been
    // held by another thread of the parent, so it is not taken.
    for (auto fn : fork_handlers().child) fn();
}
}  // namespace

void detail::watch_fork() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &run_child_handlers); });
}

void detail::at_fork_child(void (*fn)()) {
    watch_fork();
    auto& h = fork_handlers();
    std::lock_guard lk(h.mu);
    h.child.push_back(fn);
}

bool runtime_started() { return cell().pool.load(std::memory_order_acquire) != nullptr; }

bool on_runtime_thread() { return t_is_worker; }

}  // namespace tavik::rt
