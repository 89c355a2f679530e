#include "bus/message.hpp"

#include "base/unicode.hpp"

namespace tavik::bus {

std::string inbound_repr(const InboundMessage& m) {
    std::string s = "InboundMessage(channel=";
    base::append_quoted(s, m.channel);
    s += ", sender_id=";
    base::append_quoted(s, m.sender_id);
    s += ", chat_id=";
    base::append_quoted(s, m.chat_id);
    s += ", content=";
    base::append_quoted(s, m.content);
    s += ")";
    return s;
}

std::string outbound_repr(const OutboundMessage& m) {
    std::string s = "OutboundMessage(channel=";
    base::append_quoted(s, m.channel);
    s += ", chat_id=";
    base::append_quoted(s, m.chat_id);
    s += ", content=";
    base::append_quoted(s, m.content);
    s += ")";
    return s;
}

}  // namespace tavik::bus
