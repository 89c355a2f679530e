/*
 * Gives the Python classes InboundMessage and OutboundMessage their constructors and attribute
 * tables, and converts metadata between Python dicts and the C++ map. A dict is walked with
 * PyDict_Next: each key becomes text through py::to_text, and each value is kept as a handle to
 * the given object. So assigning metadata copies the mapping but not its values. Reading the
 * metadata attribute builds a new dict every time, so changing that dict leaves the message
 * untouched. Both constructors set the fixed fields first, then media and metadata only when they
 * were passed.
 */
#include "bus/message_py.hpp"

#include "platform/os.hpp"

namespace tavik::bus {

MessageMetadata metadata_from_dict(PyObject* dict) {
    MessageMetadata out;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        std::string k = py::to_text(key);
        // PyDict_Next lends key and value without owned references, so the value is kept through
        // from_borrowed rather than stored as the raw pointer.
        out.insert_or_assign(std::move(k), py::PyObjectHandle::from_borrowed(value));
    }
    return out;
}

py::PyRef metadata_to_dict(const MessageMetadata& m) { return py::dict_from(m); }

namespace {

template <class Rec>
py::PyRef metadata_of(const Rec& m) {
    return metadata_to_dict(m.metadata);
}

template <class Rec>
void set_metadata(Rec& m, py::Dict value) {
    // The whole map is replaced, so keys absent from the new dict are dropped.
    m.metadata = metadata_from_dict(value.obj);
}

std::string session_key_of(const InboundMessage& m) { return m.session_key(); }

template <class Rec>
void fill_media_and_metadata(Rec& m, std::optional<std::vector<std::string>> media, std::optional<py::Dict> metadata) {
    if (media) m.media = std::move(*media);
    if (metadata) m.metadata = metadata_from_dict(metadata->obj);
}

}  // namespace

InboundMessage InboundMessageClass::create(std::string channel, std::string sender_id, std::string chat_id,
                                           std::string content, std::optional<double> timestamp,
                                           std::optional<std::vector<std::string>> media,
                                           std::optional<py::Dict> metadata) {
    // A missing timestamp becomes the current Unix time in seconds, read at construction, not the
    // field's 0.0 default. Media and metadata start empty and are filled next.
    InboundMessage m{std::move(channel), std::move(sender_id), std::move(chat_id), std::move(content),
                     timestamp ? *timestamp : platform::unix_time_seconds(), {}, {}};
    fill_media_and_metadata(m, std::move(media), metadata);
    return m;
}

// metadata goes through a property instead of field_rw so that each read yields a fresh dict and
// each write is converted. session_key is read-only and computed on each read from channel and
// chat_id: channel "tg" and chat_id "42" give "tg:42".
PyGetSetDef InboundMessageClass::getset[] = {
    py::field_rw<InboundMessageClass, &InboundMessage::channel>("channel"),
    py::field_rw<InboundMessageClass, &InboundMessage::sender_id>("sender_id"),
    py::field_rw<InboundMessageClass, &InboundMessage::chat_id>("chat_id"),
    py::field_rw<InboundMessageClass, &InboundMessage::content>("content"),
    py::field_rw<InboundMessageClass, &InboundMessage::timestamp>("timestamp"),
    py::field_rw<InboundMessageClass, &InboundMessage::media>("media"),
    py::property<InboundMessageClass, &metadata_of<InboundMessage>, &set_metadata<InboundMessage>>("metadata"),
    py::getter<InboundMessageClass, &session_key_of>("session_key", "Unique key for session identification."),
    {},
};

OutboundMessage OutboundMessageClass::create(std::string channel, std::string chat_id, std::string content,
                                             std::optional<std::string> reply_to,
                                             std::optional<std::vector<std::string>> media,
                                             std::optional<py::Dict> metadata) {
    // reply_to stays empty when it is not passed, and media and metadata are filled the same way
    // as for inbound messages.
    OutboundMessage m{std::move(channel), std::move(chat_id), std::move(content), std::move(reply_to), {}, {}};
    fill_media_and_metadata(m, std::move(media), metadata);
    return m;
}

PyGetSetDef OutboundMessageClass::getset[] = {
    py::field_rw<OutboundMessageClass, &OutboundMessage::channel>("channel"),
    py::field_rw<OutboundMessageClass, &OutboundMessage::chat_id>("chat_id"),
    py::field_rw<OutboundMessageClass, &OutboundMessage::content>("content"),
    py::field_rw<OutboundMessageClass, &OutboundMessage::reply_to>("reply_to"),
    py::field_rw<OutboundMessageClass, &OutboundMessage::media>("media"),
    py::property<OutboundMessageClass, &metadata_of<OutboundMessage>, &set_metadata<OutboundMessage>>("metadata"),
    {},
};

}  // namespace tavik::bus

TAVIK_REGISTER_CLASS(InboundMessage, tavik::bus::InboundMessageClass)
TAVIK_REGISTER_CLASS(OutboundMessage, tavik::bus::OutboundMessageClass)
