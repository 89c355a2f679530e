// The HTTP client from runtime work: the blocking transfer runs on the
// blocking pool while the awaiting coroutine is suspended. Cancelling the
// coroutine completes the wait at once with operation_aborted and stops the
// transfer through its cancel flag (curl's progress callback and the
// transfer loop both look at it), so no connection outlives a cancelled call.
#pragma once
#include <asio.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include "http/client.hpp"
#include "rt/blocking.hpp"

namespace tavik::http {

namespace detail {

struct AsyncFetch {
    std::atomic<bool> cancel{false};
    std::atomic<bool> claimed{false};
    rt::detail::CompletionPtr<std::optional<Result>> completion;
};

}  // namespace detail

// Completes with the transfer's result; with nullopt when the blocking pool
// could not run it; with operation_aborted when cancelled first.
template <class Token>
auto async_fetch(Request request, Options options, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::optional<Result>)>(
        [](auto handler, Request req, Options opt) {
            auto call = std::make_shared<detail::AsyncFetch>();
            rt::detail::on_cancellation(handler, [call](asio::cancellation_type_t) {
                call->cancel.store(true);
                if (!call->claimed.exchange(true))
                    std::move(*call->completion).complete(asio::error::operation_aborted, std::nullopt);
            });
            call->completion =
                rt::detail::make_completion<decltype(handler), std::optional<Result>>(std::move(handler));
            const bool queued = rt::BlockingPool::global().submit(
                [call, req = std::move(req), opt = std::move(opt)]() mutable {
                    opt.cancel = &call->cancel;
                    std::optional<Result> out;
                    try {
                        out.emplace(fetch(req, opt));
                    } catch (...) {
                    }
                    if (!call->claimed.exchange(true)) std::move(*call->completion).complete({}, std::move(out));
                });
            if (!queued && !call->claimed.exchange(true))
                std::move(*call->completion).complete({}, std::nullopt);
        },
        token, std::move(request), std::move(options));
}

}  // namespace tavik::http
