// Python classes InboundMessage and OutboundMessage.
#pragma once
#include "bus/message.hpp"
#include "py/binding.hpp"

namespace tavik::bus {

// Describes InboundMessage to the binding layer. Record is the stored C++ struct, create builds it
// from the constructor arguments, repr gives its text, and getset lists its attributes.
struct InboundMessageClass {
    using Record = InboundMessage;
    static constexpr const char* name = "InboundMessage";
    // The order must match create's parameters, and the three trailing optional ones default to
    // None.
    static constexpr const char* signature =
        "(channel, sender_id, chat_id, content, timestamp=None, media=None, metadata=None)";
    static constexpr const char* description = "Message received from a chat channel.";
    static InboundMessage create(std::string channel, std::string sender_id, std::string chat_id, std::string content,
                                 std::optional<double> timestamp, std::optional<std::vector<std::string>> media,
                                 std::optional<py::Dict> metadata);
    static std::string repr(const InboundMessage& m) { return inbound_repr(m); }
    // Defined in message_py.cpp; the table ends with an empty entry.
    static PyGetSetDef getset[];
};

// Same shape as InboundMessageClass, but for a message going out: it has no sender_id or timestamp
// and adds an optional reply_to.
struct OutboundMessageClass {
    using Record = OutboundMessage;
    static constexpr const char* name = "OutboundMessage";
    static constexpr const char* signature = "(channel, chat_id, content, reply_to=None, media=None, metadata=None)";
    static constexpr const char* description = "Message to send to a chat channel.";
    static OutboundMessage create(std::string channel, std::string chat_id, std::string content,
                                  std::optional<std::string> reply_to, std::optional<std::vector<std::string>> media,
                                  std::optional<py::Dict> metadata);
    static std::string repr(const OutboundMessage& m) { return outbound_repr(m); }
    static PyGetSetDef getset[];
};

using InboundMessageType = py::PyClass<InboundMessageClass>;
using OutboundMessageType = py::PyClass<OutboundMessageClass>;

// Metadata from a dict: keys must be str (TypeError without prefix otherwise),
// values are kept as the given objects.
MessageMetadata metadata_from_dict(PyObject* dict);
// A new dict holding the stored objects themselves.
py::PyRef metadata_to_dict(const MessageMetadata& m);

}  // namespace tavik::bus
