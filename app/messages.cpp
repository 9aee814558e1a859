/*
 * Builds the escaped copy in one pass, judging ASCII byte by byte and anything from 0x80 up as a
 * whole UTF-8 character.
 */
#include "app/messages.h"

#include <cstddef>
#include <string>

#include "instruments/text.h"

namespace {

// High half first, two digits every time: 0x1b gives \x1b. The unsigned type keeps both indexes
// within 0 to 15.
void append_escape(std::string& out, unsigned char byte) {
    constexpr const char* hex = "0123456789abcdef";
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xf];
}

}  // namespace

std::string escaped(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            const utf8_char character = utf8_at(text, at);
            const bool control = character.code_point <= 0x9f;  // C1: U+0080 to U+009F
            if (character.length == 0 || control) {
                // Only one byte is consumed, so the next turn judges the following one afresh:
                // U+0085, bytes c2 85, becomes \xc2\x85.
                append_escape(out, byte);
                ++at;
            } else {
                out.append(text, at, character.length);
                at += character.length;
            }
            continue;
        }
        // Doubled, so that a backslash from the text cannot pass for an escape added here.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            append_escape(out, byte);
        } else {
            out += c;
        }
        ++at;
    }
    return out;
}
