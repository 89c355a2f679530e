/*
 * Builds the repr text of both message records. Each field is its label followed by
 * base::append_quoted of the value, and the text ends with ")". Only the string fields are shown,
 * so timestamp, media and metadata never appear.
 */
#include "bus/message.hpp"

#include "base/unicode.hpp"

namespace tavik::bus {

namespace {
// Appends `label` and the quoted form of `value`.
void quoted_field(std::string& s, const char* label, const std::string& value) {
    s += label;
    base::append_quoted(s, value);
}
}  // namespace

std::string inbound_repr(const InboundMessage& m) {
    std::string s;
    quoted_field(s, "InboundMessage(channel=", m.channel);
    quoted_field(s, ", sender_id=", m.sender_id);
    quoted_field(s, ", chat_id=", m.chat_id);
    quoted_field(s, ", content=", m.content);
    s += ")";
    return s;
}

// reply_to is left out of this text, as are media and metadata.
std::string outbound_repr(const OutboundMessage& m) {
    std::string s;
    quoted_field(s, "OutboundMessage(channel=", m.channel);
    quoted_field(s, ", chat_id=", m.chat_id);
    quoted_field(s, ", content=", m.content);
    s += ")";
    return s;
}

}  // namespace tavik::bus
