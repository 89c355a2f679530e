// Message records carried between chat channels and the agent.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>
#include <optional>

#include "py/handle.hpp"

namespace tavik::bus {

// Metadata values are the very Python objects that were given.
using MessageMetadata = std::unordered_map<std::string, py::PyObjectHandle>;

struct InboundMessage {
    std::string channel;
    std::string sender_id;
    std::string chat_id;
    std::string content;
    double timestamp = 0.0;
    std::vector<std::string> media;
    MessageMetadata metadata;

    std::string session_key() const { return channel + ":" + chat_id; }
};

struct OutboundMessage {
    std::string channel;
    std::string chat_id;
    std::string content;
    std::optional<std::string> reply_to;
    std::vector<std::string> media;
    MessageMetadata metadata;
};

std::string inbound_repr(const InboundMessage& m);
std::string outbound_repr(const OutboundMessage& m);

}  // namespace tavik::bus
