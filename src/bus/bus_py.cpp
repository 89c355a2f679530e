// Python class MessageBus.
#include <string>

#include "bus/bus.hpp"
#include "bus/message_py.hpp"
#include "py/binding.hpp"
#include "rt/bridge_py.hpp"

namespace tavik::bus {

namespace {

constexpr const char* kInboundClosed = "Inbound queue closed";
constexpr const char* kOutboundClosed = "Outbound queue closed";

struct Queued {};  // a publish's value: the message is in the queue

template <class Msg>
py::PyRef publish_to(const Lane<Msg>& l, Msg msg, const char* closed) {
    return rt::future_to_awaitable(
        [tx = l.tx, count = l.count, msg = std::move(msg), closed]() mutable -> rt::Result<Queued> {
            bool ok = publish(tx, *count, std::move(msg));
            tx.reset();  // this publish's sender goes now
            if (!ok) return rt::WorkError::runtime_error(closed);
            return Queued{};
        },
        [](Queued&&) { return py::none(); });
}

struct Taken {};  // a consume's value: the message waits in its Delivery

// The Python side of a consume's Delivery.
template <class Cls, class Msg>
class ConsumeHandoff final : public rt::Handoff {
public:
    explicit ConsumeHandoff(std::shared_ptr<Delivery<Msg>> d) : d_(std::move(d)) {}
    void cancelled() noexcept override { d_->abandon(); }
    void give_back(PyObject* value) noexcept override {
        try {
            d_->give_back(py::PyClass<Cls>::extract(value));
        } catch (const py::PyError& e) {
            e.restore();
            PyErr_Print();
        } catch (const std::exception& e) {
            py::report_crash(e.what());
        }
    }

private:
    std::shared_ptr<Delivery<Msg>> d_;
};

template <class Cls, class Msg>
py::PyRef consume_from(const Lane<Msg>& l, const char* closed) {
    auto rx = l.rx;
    auto d = std::make_shared<Delivery<Msg>>(l.rx, l.count);
    return rt::future_to_awaitable_on(
        // The lane's strand is made on its first consume that finds a
        // running loop (the runtime is built then, not before); the
        // interpreter lock serialises this.
        [&rx](asio::io_context& io) {
            if (!rx->strand || rx->strand_generation != rt::fork_generation()) {
                // After a fork, the parent's strand stays behind unused (its
                // runtime is not this process's).
                if (rx->strand) (void)new asio::strand<rt::Executor>(*rx->strand);
                rx->strand.emplace(asio::make_strand(io));
                rx->strand_generation = rt::fork_generation();
            }
            return *rx->strand;
        },
        [d, closed]() -> asio::awaitable<rt::Result<Taken>> {
            if (!co_await consume(d)) co_return rt::WorkError::runtime_error(closed);
            co_return Taken{};
        },
        [d, closed](Taken&&) -> py::PyRef {
            std::optional<Msg> m = d->claim();
            if (!m) throw py::PyError::runtime_error(closed);
            return py::PyClass<Cls>::wrap(std::move(*m));
        },
        // Not deliverable (the loop is gone, for one): the message goes back.
        [d](Taken&&) { d->abandon(); },
        std::make_shared<ConsumeHandoff<Cls, Msg>>(d));
}

py::PyRef publish_inbound(const MessageBus& bus, py::Copy<InboundMessageClass> msg) {
    return publish_to(bus.inbound, std::move(msg.value), kInboundClosed);
}
py::PyRef publish_outbound(const MessageBus& bus, py::Copy<OutboundMessageClass> msg) {
    return publish_to(bus.outbound, std::move(msg.value), kOutboundClosed);
}
py::PyRef consume_inbound(const MessageBus& bus) {
    return consume_from<InboundMessageClass>(bus.inbound, kInboundClosed);
}
py::PyRef consume_outbound(const MessageBus& bus) {
    return consume_from<OutboundMessageClass>(bus.outbound, kOutboundClosed);
}
void stop(const MessageBus& bus) { bus.running->store(false); }

std::uint64_t inbound_size(const MessageBus& bus) { return bus.inbound.count->load(std::memory_order_relaxed); }
std::uint64_t outbound_size(const MessageBus& bus) { return bus.outbound.count->load(std::memory_order_relaxed); }

struct MessageBusClass {
    using Record = MessageBus;
    static constexpr const char* name = "MessageBus";
    static constexpr const char* signature = "()";
    static constexpr const char* description =
        "Async message bus that decouples chat channels from the agent core.\n\n"
        "Channels push messages to the inbound queue, and the agent processes\n"
        "them and pushes responses to the outbound queue.";
    static MessageBus create() { return MessageBus{}; }
    static std::string repr(const MessageBus& bus) {
        return "MessageBus(inbound_size=" + std::to_string(inbound_size(bus)) +
               ", outbound_size=" + std::to_string(outbound_size(bus)) + ")";
    }
    static inline PyGetSetDef getset[] = {
        py::getter<MessageBusClass, &inbound_size>("inbound_size", "Number of pending inbound messages."),
        py::getter<MessageBusClass, &outbound_size>("outbound_size", "Number of pending outbound messages."),
        {},
    };
    static inline PyMethodDef methods[] = {
        py::method<MessageBusClass, "publish_inbound(msg)", &publish_inbound>(
            "Publish a message from a channel to the agent."),
        py::method<MessageBusClass, "consume_inbound()", &consume_inbound>(
            "Consume the next inbound message (blocks until available)."),
        py::method<MessageBusClass, "publish_outbound(msg)", &publish_outbound>(
            "Publish a response from the agent to channels."),
        py::method<MessageBusClass, "consume_outbound()", &consume_outbound>(
            "Consume the next outbound message (blocks until available)."),
        py::method<MessageBusClass, "stop()", &stop>("Stop the dispatcher loop."),
        {},
    };
};

}  // namespace
}  // namespace tavik::bus

TAVIK_REGISTER_CLASS(MessageBus, tavik::bus::MessageBusClass)
