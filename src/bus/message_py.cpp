#include "bus/message_py.hpp"

#include "platform/os.hpp"

namespace tavik::bus {

using py::PyError;
using py::PyRef;

MessageMetadata metadata_from_dict(PyObject* dict) {
    MessageMetadata out;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        std::string k = py::to_text(key);
        out.insert_or_assign(std::move(k), py::PyObjectHandle::from_borrowed(value));
    }
    return out;
}

PyRef metadata_to_dict(const MessageMetadata& m) {
    PyRef d = py::check(PyDict_New());
    for (const auto& [k, v] : m) {
        PyRef key = py::to_py(k);
        py::check_status(PyDict_SetItem(d.get(), key.get(), v.get()));
    }
    return d;
}

namespace {

template <class Cls>
PyObject* get_metadata(PyObject* self, void*) {
    return py::guard([&] {
        auto b = py::PyClass<Cls>::borrow(self);
        return metadata_to_dict(b->metadata);
    });
}

template <class Cls>
int set_metadata(PyObject* self, PyObject* value, void*) {
    return py::guard_with<int>(-1, [&] {
        if (!value) throw PyError::attribute_error("can't delete attribute");
        py::arg_dict("value", value);
        auto b = py::PyClass<Cls>::borrow_mut(self);
        MessageMetadata fresh = metadata_from_dict(value);
        b->metadata = std::move(fresh);
        return 0;
    });
}

PyObject* get_session_key(PyObject* self, void*) {
    return py::guard([&] {
        auto b = InboundMessageType::borrow(self);
        return py::to_py(b->session_key());
    });
}

void convert_media_and_metadata(PyObject* media, PyObject* metadata, std::vector<std::string>& media_out,
                                MessageMetadata& metadata_out) {
    if (!py::absent(media)) media_out = py::arg_text_list("media", media);
    PyObject* dict = py::absent(metadata) ? nullptr : py::arg_dict("metadata", metadata);
    if (dict) metadata_out = metadata_from_dict(dict);
}

const py::Signature kInboundNew{
    "InboundMessage.__new__()",
    {"channel", "sender_id", "chat_id", "content", "timestamp", "media", "metadata"},
    4};
const py::Signature kOutboundNew{
    "OutboundMessage.__new__()", {"channel", "chat_id", "content", "reply_to", "media", "metadata"}, 3};

}  // namespace

PyObject* InboundMessageClass::tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guard([&] {
        PyObject* a[7];
        py::bind_tuple(kInboundNew, args, kwargs, a);
        InboundMessage m;
        m.channel = py::arg_text("channel", a[0]);
        m.sender_id = py::arg_text("sender_id", a[1]);
        m.chat_id = py::arg_text("chat_id", a[2]);
        m.content = py::arg_text("content", a[3]);
        m.timestamp = py::absent(a[4]) ? platform::unix_time_seconds() : py::arg_double("timestamp", a[4]);
        convert_media_and_metadata(a[5], a[6], m.media, m.metadata);
        return InboundMessageType::wrap_in(type, std::move(m));
    });
}

PyObject* InboundMessageClass::repr(PyObject* self) {
    return py::guard([&] {
        auto b = InboundMessageType::borrow(self);
        return py::to_py(inbound_repr(*b));
    });
}

PyGetSetDef InboundMessageClass::getset[] = {
    py::field_rw<InboundMessageClass, &InboundMessage::channel>("channel", "channel"),
    py::field_rw<InboundMessageClass, &InboundMessage::sender_id>("sender_id", "sender_id"),
    py::field_rw<InboundMessageClass, &InboundMessage::chat_id>("chat_id", "chat_id"),
    py::field_rw<InboundMessageClass, &InboundMessage::content>("content", "content"),
    py::field_rw<InboundMessageClass, &InboundMessage::timestamp>("timestamp", "timestamp"),
    py::field_rw<InboundMessageClass, &InboundMessage::media>("media", "media"),
    {"metadata", &get_metadata<InboundMessageClass>, &set_metadata<InboundMessageClass>, "", nullptr},
    {"session_key", &get_session_key, nullptr, "Unique key for session identification.", nullptr},
    {},
};

PyObject* OutboundMessageClass::tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guard([&] {
        PyObject* a[6];
        py::bind_tuple(kOutboundNew, args, kwargs, a);
        OutboundMessage m;
        m.channel = py::arg_text("channel", a[0]);
        m.chat_id = py::arg_text("chat_id", a[1]);
        m.content = py::arg_text("content", a[2]);
        m.reply_to = py::arg_opt_text("reply_to", a[3]);
        convert_media_and_metadata(a[4], a[5], m.media, m.metadata);
        return OutboundMessageType::wrap_in(type, std::move(m));
    });
}

PyObject* OutboundMessageClass::repr(PyObject* self) {
    return py::guard([&] {
        auto b = OutboundMessageType::borrow(self);
        return py::to_py(outbound_repr(*b));
    });
}

PyGetSetDef OutboundMessageClass::getset[] = {
    py::field_rw<OutboundMessageClass, &OutboundMessage::channel>("channel", "channel"),
    py::field_rw<OutboundMessageClass, &OutboundMessage::chat_id>("chat_id", "chat_id"),
    py::field_rw<OutboundMessageClass, &OutboundMessage::content>("content", "content"),
    py::field_rw<OutboundMessageClass, &OutboundMessage::reply_to>("reply_to", "reply_to"),
    py::field_rw<OutboundMessageClass, &OutboundMessage::media>("media", "media"),
    {"metadata", &get_metadata<OutboundMessageClass>, &set_metadata<OutboundMessageClass>, "", nullptr},
    {},
};

}  // namespace tavik::bus

TAVIK_REGISTER_CLASS(InboundMessage, tavik::bus::InboundMessageClass)
TAVIK_REGISTER_CLASS(OutboundMessage, tavik::bus::OutboundMessageClass)
