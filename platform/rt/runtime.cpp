#include "platform/rt/runtime.h"

#include <chrono>
#include <condition_variable>
#include <unordered_set>

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>

#include "platform/log/log.h"

namespace rt {
namespace detail {

// Per execution context: which tasks are alive, and whether the context can still take work.
struct ContextLife {
    std::mutex mu;
    std::condition_variable drained;
    bool alive = true;           // handlers may still be posted
    bool shutting_down = false;  // new and pending tasks are aborted
    std::unordered_set<TaskBase*> tasks;
};

namespace {

class TaskRegistry final : public asio::execution_context::service {
public:
    using key_type = TaskRegistry;
    static asio::execution_context::id id;

    explicit TaskRegistry(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), life(std::make_shared<ContextLife>()) {}

    // Runs first when the context is destroyed (services shut down in reverse order of creation,
    // and this one is created after the scheduler): no more posting from here on.
    void shutdown() override {
        std::lock_guard lk(life->mu);
        life->alive = false;
        life->shutting_down = true;
    }

    std::shared_ptr<ContextLife> life;
};

asio::execution_context::id TaskRegistry::id;

asio::execution_context& context_of(const asio::any_io_executor& ex) {
    return asio::query(ex, asio::execution::context);
}

std::shared_ptr<ContextLife> life_of(const asio::any_io_executor& ex) {
    return asio::use_service<TaskRegistry>(context_of(ex)).life;
}

}  // namespace

TaskBase::~TaskBase() = default;

void TaskBase::attach(const asio::any_io_executor& ex) {
    life_ = life_of(ex);
    bool abort_now = false;
    {
        std::lock_guard lk(life_->mu);
        life_->tasks.insert(this);
        abort_now = life_->shutting_down;
    }
    if (abort_now) request_abort();
}

void TaskBase::request_abort() {
    if (abort_requested_.exchange(true, std::memory_order_acq_rel)) return;
    if (!life_) return;
    std::lock_guard lk(life_->mu);
    if (launched_) emit_on_strand_locked();
}

void TaskBase::mark_launched() {
    std::lock_guard lk(life_->mu);
    launched_ = true;
    if (abort_requested()) emit_on_strand_locked();
}

void TaskBase::emit_on_strand_locked() {
    if (!life_->alive || !strand_) return;
    // The signal is only touched on the task's strand, where the coroutine runs, so emitting
    // never races with the coroutine arming or disarming its pending operation.
    asio::post(strand_, [self = shared_from_this()] {
        if (!self->finished_flag()) self->signal_.emit(asio::cancellation_type::terminal);
    });
}

void TaskBase::mark_finished(bool teardown) {
    finished_.store(true, std::memory_order_release);
    bool drop_waiters = teardown;
    // The strand must not outlive the execution context, which handles may well do.
    asio::any_io_executor strand;
    if (life_) {
        std::lock_guard lk(life_->mu);
        strand = std::move(strand_);
        strand_ = asio::any_io_executor();
        life_->tasks.erase(this);
        if (!life_->alive) drop_waiters = true;
        life_->drained.notify_all();
    }
    if (drop_waiters)
        done_.set_and_drop_waiters();
    else
        done_.set();
    if (auto f = std::exchange(on_finished_, nullptr)) f(drop_waiters);
}

asio::any_io_executor task_strand(const asio::any_io_executor& ex) {
    using IoEx = asio::io_context::executor_type;
    if (auto* io = ex.target<IoEx>()) return asio::make_strand(*io);
    if (auto* s = ex.target<asio::strand<IoEx>>()) return asio::make_strand(s->get_inner_executor());
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return task_strand(s->get_inner_executor());
    return asio::make_strand(ex);
}

bool context_tearing_down(const asio::any_io_executor& ex) {
    auto life = life_of(ex);
    std::lock_guard lk(life->mu);
    return !life->alive;
}

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return {};
    }
}

bool is_operation_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& ex) {
        return ex.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Aborts every live task of the context and waits up to `grace` for them to end.
static void abort_all_and_drain(const asio::any_io_executor& ex, std::chrono::milliseconds grace) {
    auto life = life_of(ex);
    std::vector<std::shared_ptr<TaskBase>> live;
    {
        std::lock_guard lk(life->mu);
        life->shutting_down = true;
        for (TaskBase* t : life->tasks)
            if (auto sp = t->weak_from_this().lock()) live.push_back(std::move(sp));
    }
    for (auto& t : live) t->request_abort();
    live.clear();
    std::unique_lock lk(life->mu);
    life->drained.wait_for(lk, grace, [&] { return life->tasks.empty(); });
}

}  // namespace detail

namespace {
thread_local Runtime* tl_current_runtime = nullptr;
}

Runtime::Runtime(std::size_t threads) : ctx_(), work_(asio::make_work_guard(ctx_)) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            tl_current_runtime = this;
            // A plain handler that throws must not take the worker (and the process) down: log
            // it and go on serving the context.
            for (;;) {
                try {
                    ctx_.run();
                    break;
                } catch (const std::exception& e) {
                    logging::error("rt", "exception escaped a handler on a runtime worker: {}", e.what());
                } catch (...) {
                    logging::error("rt", "exception escaped a handler on a runtime worker");
                }
            }
            tl_current_runtime = nullptr;
        });
    }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return ctx_.get_executor(); }

void Runtime::shutdown() {
    if (on_worker_thread()) throw std::logic_error("Runtime::shutdown called from a runtime worker thread");
    std::lock_guard lk(shutdown_mu_);
    if (shut_down_) return;
    detail::abort_all_and_drain(ctx_.get_executor(), std::chrono::milliseconds(1000));
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    shut_down_ = true;
}

bool Runtime::is_shut_down() const {
    std::lock_guard lk(shutdown_mu_);
    return shut_down_;
}

bool Runtime::on_worker_thread() const { return tl_current_runtime == this; }

Runtime* Runtime::current() { return tl_current_runtime; }

std::optional<asio::any_io_executor> current_executor() {
    if (auto* r = Runtime::current()) return r->executor();
    return std::nullopt;
}

}  // namespace rt
