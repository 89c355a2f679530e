// Python class MessageBus.
#include <string>

#include "bus/bus.hpp"
#include "bus/message_py.hpp"
#include "py/binding.hpp"
#include "rt/bridge_py.hpp"

namespace tavik::bus {

namespace {

struct MessageBusClass {
    using Record = MessageBus;
    static constexpr const char* name = "MessageBus";
    static constexpr const char* signature = "()";
    static constexpr const char* description =
        "Async message bus that decouples chat channels from the agent core.\n\n"
        "Channels push messages to the inbound queue, and the agent processes\n"
        "them and pushes responses to the outbound queue.";
    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
    static PyObject* repr(PyObject* self);
    static PyGetSetDef getset[];
    static PyMethodDef methods[];
};

using MessageBusType = py::PyClass<MessageBusClass>;

struct Queued {};  // a publish's value: the message is in the queue

const py::Signature kNew{"MessageBus.__new__()", {}, 0};
const py::Signature kPublishInbound{"MessageBus.publish_inbound()", {"msg"}, 1};
const py::Signature kPublishOutbound{"MessageBus.publish_outbound()", {"msg"}, 1};

template <class Cls, class Msg>
PyObject* publish_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         const py::Signature& sig, Lane<Msg> MessageBus::*lane, const char* closed) {
    return py::guard([&] {
        PyObject* a[1];
        py::bind_fast(sig, args, nargs, kwnames, a);
        auto bus = MessageBusType::borrow(self);
        Msg msg = py::arg_record<Cls>("msg", a[0]);
        const Lane<Msg>& l = (*bus).*lane;
        return rt::future_to_awaitable(
            [tx = l.tx, count = l.count, msg = std::move(msg), closed]() mutable -> rt::Result<Queued> {
                bool ok = publish(tx, *count, std::move(msg));
                tx.reset();  // this publish's sender goes now
                if (!ok) return rt::WorkError::runtime_error(closed);
                return Queued{};
            },
            [](Queued&&) { return py::none(); });
    });
}

template <class Cls, class Msg>
PyObject* consume_method(PyObject* self, Lane<Msg> MessageBus::*lane, const char* closed) {
    return py::guard([&] {
        auto bus = MessageBusType::borrow(self);
        const Lane<Msg>& l = (*bus).*lane;
        auto rx = l.rx;
        auto count = l.count;
        return rt::future_to_awaitable_on(
            // The lane's strand is made on its first consume that finds a
            // running loop (the runtime is built then, not before); the
            // interpreter lock serialises this.
            [&rx](asio::io_context& io) {
                if (!rx->strand) rx->strand.emplace(asio::make_strand(io));
                return *rx->strand;
            },
            [rx, count, closed]() -> asio::awaitable<rt::Result<Msg>> {
                std::optional<Msg> m = co_await consume(rx, count);
                if (!m) co_return rt::WorkError::runtime_error(closed);
                co_return std::move(*m);
            },
            [](Msg&& m) { return py::PyClass<Cls>::wrap(std::move(m)); },
            // A message taken for a consumer that can no longer receive it
            // (its future was cancelled meanwhile) goes back to the head.
            [rx, count](Msg&& m) { put_back(*rx, *count, std::move(m)); });
    });
}

constexpr const char* kInboundClosed = "Inbound queue closed";
constexpr const char* kOutboundClosed = "Outbound queue closed";

PyObject* publish_inbound(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return publish_method<InboundMessageClass>(self, args, nargs, kwnames, kPublishInbound, &MessageBus::inbound,
                                               kInboundClosed);
}
PyObject* publish_outbound(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return publish_method<OutboundMessageClass>(self, args, nargs, kwnames, kPublishOutbound, &MessageBus::outbound,
                                                kOutboundClosed);
}
PyObject* consume_inbound(PyObject* self, PyObject*) {
    return consume_method<InboundMessageClass>(self, &MessageBus::inbound, kInboundClosed);
}
PyObject* consume_outbound(PyObject* self, PyObject*) {
    return consume_method<OutboundMessageClass>(self, &MessageBus::outbound, kOutboundClosed);
}

PyObject* stop(PyObject* self, PyObject*) {
    return py::guard([&] {
        auto bus = MessageBusType::borrow(self);
        bus->running->store(false);
        return py::none();
    });
}

PyObject* get_inbound_size(PyObject* self, void*) {
    return py::guard([&] {
        auto bus = MessageBusType::borrow(self);
        return py::to_py(static_cast<std::uint64_t>(bus->inbound.count->load(std::memory_order_relaxed)));
    });
}

PyObject* get_outbound_size(PyObject* self, void*) {
    return py::guard([&] {
        auto bus = MessageBusType::borrow(self);
        return py::to_py(static_cast<std::uint64_t>(bus->outbound.count->load(std::memory_order_relaxed)));
    });
}

}  // namespace

PyObject* MessageBusClass::tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guard([&] {
        PyObject* none_bound[1];
        py::bind_tuple(kNew, args, kwargs, none_bound);
        return MessageBusType::wrap_in(type, MessageBus{});
    });
}

PyObject* MessageBusClass::repr(PyObject* self) {
    return py::guard([&] {
        auto bus = MessageBusType::borrow(self);
        std::string s = "MessageBus(inbound_size=";
        s += std::to_string(bus->inbound.count->load(std::memory_order_relaxed));
        s += ", outbound_size=";
        s += std::to_string(bus->outbound.count->load(std::memory_order_relaxed));
        s += ")";
        return py::to_py(s);
    });
}

PyGetSetDef MessageBusClass::getset[] = {
    {"inbound_size", &get_inbound_size, nullptr, "Number of pending inbound messages.", nullptr},
    {"outbound_size", &get_outbound_size, nullptr, "Number of pending outbound messages.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef MessageBusClass::methods[] = {
    py::method_fast("publish_inbound", &publish_inbound,
                    "publish_inbound($self, msg)\n--\n\nPublish a message from a channel to the agent."),
    py::method_noargs("consume_inbound", &consume_inbound,
                      "consume_inbound($self)\n--\n\nConsume the next inbound message (blocks until available)."),
    py::method_fast("publish_outbound", &publish_outbound,
                    "publish_outbound($self, msg)\n--\n\nPublish a response from the agent to channels."),
    py::method_noargs("consume_outbound", &consume_outbound,
                      "consume_outbound($self)\n--\n\nConsume the next outbound message (blocks until available)."),
    py::method_noargs("stop", &stop, "stop($self)\n--\n\nStop the dispatcher loop."),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace tavik::bus

TAVIK_REGISTER_CLASS(MessageBus, tavik::bus::MessageBusClass)
