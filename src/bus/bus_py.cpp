// Python class MessageBus.
#include <new>
#include <optional>
#include <string>

#include "bus/bus.hpp"
#include "bus/message_py.hpp"
#include "py/binding.hpp"
#include "rt/bridge_py.hpp"

namespace tavik::bus {

namespace {

constexpr const char* kInboundClosed = "Inbound queue closed";
constexpr const char* kOutboundClosed = "Outbound queue closed";

// Both run on the calling thread: a publish queues its message (or hands it
// to the consume that waits longest) and returns a future that is already
// done; a consume takes the oldest message when one is there and nobody
// waits before it, and otherwise waits in the queue's line.
template <class Msg>
py::PyRef publish_to(const Lane<Msg>& l, Msg msg, const char* closed) {
    py::PyRef loop = rt::current_loop();
    rt::runtime_for_python();
    bool ok;
    {
        // A consume of this loop served by this publish has its future set
        // before the publish returns.
        rt::EagerScope now(rt::loop_running_here(loop.get()));
        ok = publish(l.tx, *l.count, std::move(msg));
    }
    if (!ok) return rt::failed_future(loop.get(), base::Error::runtime(closed));
    return rt::done_future(loop.get(), Py_None);
}

struct Taken {};  // a consume's value: the message waits in its Delivery

// The Python side of a waiting consume: its Delivery and its place in line.
template <class Cls, class Msg>
class ConsumeHandoff final : public rt::Handoff {
public:
    ConsumeHandoff(std::shared_ptr<Delivery<Msg>> d, std::shared_ptr<ConsumeWaiter<Msg>> w)
        : d_(std::move(d)), w_(std::move(w)) {}
    void cancelled() noexcept override {
        d_->abandon();
        w_->withdraw();
    }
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
    std::shared_ptr<ConsumeWaiter<Msg>> w_;
};

template <class Cls, class Msg>
py::PyRef consume_from(const Lane<Msg>& l, const char* closed) {
    {
        // The oldest message, when nobody waits before this consume.
        py::PyRef loop = rt::current_loop();
        rt::runtime_for_python();
        if (std::optional<Msg> m = l.rx->receiver.try_receive()) {
            l.count->fetch_sub(1, std::memory_order_relaxed);
            return rt::done_future(loop.get(), py::PyClass<Cls>::wrap(std::move(*m)).get());
        }
    }
    auto d = std::make_shared<Delivery<Msg>>(l.rx, l.count);
    auto waiter = std::make_shared<ConsumeWaiter<Msg>>(d);
    return rt::future_from_direct<Taken>(
        [&waiter, closed](rt::Completer<Taken> done) {
            waiter->start([done = std::move(done), closed](bool taken) mutable {
                if (taken) {
                    done.complete(Taken{});
                    return;
                }
                // Run by the end of the queue, which must not fail: out of
                // memory for the error's text, the consume ends in MemoryError.
                base::Result<Taken> ended = base::Error::out_of_memory();
                try {
                    ended = base::Error::runtime(closed);
                } catch (const std::bad_alloc&) {
                }
                done.complete(std::move(ended));
            });
        },
        [d, closed](Taken&&) -> py::PyRef {
            std::optional<Msg> m = d->claim();
            if (!m) throw py::PyError::runtime_error(closed);
            return py::PyClass<Cls>::wrap(std::move(*m));
        },
        // Not deliverable (the loop is gone, for one): the message goes back.
        [d](Taken&&) { d->abandon(); },
        std::make_shared<ConsumeHandoff<Cls, Msg>>(d, waiter));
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
