/*
 * Turns bytes and numbers into text for a page or a terminal, with no state kept between calls.
 * html_escaped walks its input once: ASCII goes through a switch, anything else through utf8_at,
 * whose result says how far to move on whether or not the bytes were well formed. px and ms_text
 * build on fixed. Both forms of wrapped end in the one that takes units; the other cuts a text at
 * its blanks first.
 */
#include "instruments/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr const char* replacement = "\xef\xbf\xbd";  // U+FFFD

// Pads with zeros to at least `digits` hex digits: 0x1b with 2 gives 1b, 0x85 with 4 gives 0085.
std::string hex_escape(const char* prefix, std::uint32_t c, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%0*x", prefix, digits, static_cast<unsigned>(c));
    return text;
}

// The mask drops the plane and the lowest bit, so the last two code points of each plane match:
// 0x1ffff & 0xfffe is 0xfffe.
bool noncharacter(std::uint32_t c) {
    return (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe;
}

int ms_decimals(double ms) { return ms < 1 ? 3 : ms < 100 ? 2 : 1; }

}  // namespace

utf8_char utf8_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    // At the end both lengths are 0, so a caller that advances by them must test for the end
    // itself.
    if (at >= text.size()) return {0, 0, 0};
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t c = 0;
    unsigned char low = 0x80;   // the bounds of the second byte, which exclude
    unsigned char high = 0xbf;  // overlong forms, surrogates and values past U+10FFFF
    if (lead < 0x80) {
        return {lead, 1, 0};
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        c = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        c = lead & 0x0fu;
        // E0 9F BF would spell U+07FF, which two bytes can hold; ED A0 80 would spell the
        // surrogate U+D800.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        c = lead & 0x07u;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return {0, 0, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= text.size()) return {0, 0, k};
        const unsigned char next = byte(k);
        const bool in_bounds = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xbf;
        // The offending byte is not counted, so the caller reads it next as a possible start: E2
        // 82 41 reports 2 invalid bytes, and the 41 is then read as the letter A.
        if (!in_bounds) return {0, 0, k};
        c = (c << 6) | (next & 0x3fu);
    }
    return {c, length, 0};
}

// The lead byte's high bits tell the length and each later byte carries six bits of the value:
// U+00E9 becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            ++at;
            switch (byte) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\t':
            case '\n':
                out += static_cast<char>(byte);
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += hex_escape("\\x", byte, 2);
                } else {
                    out += static_cast<char>(byte);
                }
            }
            continue;
        }
        const utf8_char c = utf8_at(text, at);
        if (c.length == 0) {
            out += replacement;
            // Inside the text `invalid` is at least 1 here, so the loop moves on.
            at += c.invalid;
        } else if (c.code_point <= 0x9f) {
            out += hex_escape("\\u", c.code_point, 4);  // a C1 control
            at += c.length;
        } else if (noncharacter(c.code_point)) {
            out += replacement;
            at += c.length;
        } else {
            append_utf8(out, c.code_point);
            at += c.length;
        }
    }
    return out;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string px(double value) {
    std::string text = fixed(value, 1);
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0)
        text.resize(text.size() - 2);
    // -0.04 prints as -0.0 and becomes -0 only once the step above has cut the .0, so this test
    // must come second.
    if (text == "-0") text = "0";
    return text;
}

std::string grouped(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma goes where a multiple of three digits is left: 1234567 gets one before the 2 and
        // one before the 5.
        if (k != 0 && (digits.size() - k) % 3 == 0) text += ',';
        text += digits[k];
    }
    return text;
}

std::string ms_text(double ms) { return fixed(ms, ms_decimals(std::abs(ms))) + " ms"; }

double nice_step(double least) {
    // Written so that NaN is caught too.
    if (!(least > 0)) return 1;
    double power = std::pow(10.0, std::floor(std::log10(least)));
    for (;;) {
        for (const double m : {1.0, 2.0, 5.0}) {
            // For 30 the tries are 10, 20 and 50, which is returned; for 70 all three fall short
            // and the next power gives 100. The tolerance keeps a `least` that rounding left just
            // above 0.2 from jumping to 0.5.
            if (m * power >= least * (1 - 1e-9)) return m * power;
        }
        power *= 10;
    }
}

std::wstring wrapped(const std::vector<std::wstring>& units, std::wstring_view separator,
                     std::size_t width, std::size_t first, std::size_t rest) {
    std::wstring out;
    std::wstring line(first, L' ');
    std::size_t indent = first;
    // A line with nothing past its indent is not written, so no units, or only empty ones, give an
    // empty string.
    const auto end_line = [&] {
        while (line.size() > indent && line.back() == L' ') line.pop_back();
        if (line.size() > indent) out += line + L'\n';
    };
    for (const auto& unit : units) {
        if (unit.empty() && line.size() == indent) continue;
        // A line that is still empty takes its unit whatever the width, so a unit is not cut.
        if (line.size() > indent && line.size() + separator.size() + unit.size() > width) {
            end_line();
            line.assign(rest, L' ');
            indent = rest;
            if (unit.empty()) continue;
        }
        if (line.size() > indent) line += separator;
        line += unit;
    }
    end_line();
    return out;
}

std::wstring wrapped(std::wstring_view text, std::size_t width, std::size_t first,
                     std::size_t rest) {
    std::vector<std::wstring> words;
    for (std::size_t at = 0; at < text.size();) {
        // Empty words keep a run of blanks inside a line.
        const std::size_t blank = std::min(text.find(L' ', at), text.size());
        // Two blanks between a and b give the words a, an empty one and b; joining them puts both
        // blanks back.
        words.emplace_back(text.substr(at, blank - at));
        at = blank + 1;
    }
    return wrapped(words, L" ", width, first, rest);
}
