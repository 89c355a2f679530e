// The HTTP client from runtime work, on the runtime's reactor: every transfer
// of the process goes through one libcurl multi handle whose sockets are
// watched by the io_context and whose timer is an asio timer, so a transfer
// that waits (a silent peer, a slow body) holds no thread, and any number of
// them can wait at once. Requests, options, redirects, limits and failure
// texts are those of the blocking client (http/client.hpp); the time limits
// count from options.start (set it to the moment the caller asked).
//
// Cancelling the operation completes it at once with operation_aborted and
// takes its transfer out of the multi handle, closing its connection.
#pragma once
#include <asio.hpp>

#include <memory>

#include "http/client.hpp"
#include "rt/wait.hpp"

namespace tavik::http {

namespace detail {

// One transfer of async_fetch, owned by the multi handle's strand.
class AsyncFetch;

std::shared_ptr<AsyncFetch> new_async_fetch();
// Starts the transfer; `completion` gets its result, or operation_aborted.
void start_async_fetch(const std::shared_ptr<AsyncFetch>& call, Request request, Options options,
                       rt::detail::CompletionPtr<Result> completion);
// Any thread, any time: ends the transfer with operation_aborted unless it
// has already ended.
void cancel_async_fetch(const std::shared_ptr<AsyncFetch>& call);

}  // namespace detail

// Completes with the transfer's result (a response, or the client's error),
// or with operation_aborted when cancelled first.
template <class Token>
auto async_fetch(Request request, Options options, Token&& token) {
    auto call = detail::new_async_fetch();
    return rt::detail::async_start<Result>(
        token, [call] { detail::cancel_async_fetch(call); },
        [call, request = std::move(request), options = std::move(options)](
            rt::detail::CompletionPtr<Result> completion) mutable {
            detail::start_async_fetch(call, std::move(request), std::move(options), std::move(completion));
        });
}

}  // namespace tavik::http
