// The instruments' text helpers: the one UTF-8 decoder at the bounds of every
// form, the escape that every string on the report page goes through, on
// hostile input, the numbers as the page prints them, and lines wrapped to a
// terminal's width.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "instruments/text.h"

namespace {

// Each expectation is a code point, its length in bytes and a count of invalid bytes. A decoded
// character has a length and no invalid bytes. A failure has length 0 and says how many bytes
// belong to the broken sequence, and all three are 0 at the end of the text, so a caller tells the
// outcomes apart by length and invalid, not by the code point.
TEST(Utf8At, ReadsEachFormUpToItsBoundsAndNoFurther) {
    struct row {
        const char* name;
        std::string text;
        std::size_t at;
        utf8_char expected;
    };
    // The invalid count covers the bytes that could still have begun a character. E2 82 before 'z'
    // counts 2, because 82 may follow E2, while E0 9F BF counts 1, because 9F may not follow E0.
    // The cut rows use 'z' since it is no hex digit: a letter from a to f would be read as part of
    // the escape before it.
    const row rows[] = {
        {"ASCII", "a", 0, {'a', 1, 0}},
        {"the smallest two-byte form", "\xc2\x80", 0, {0x80, 2, 0}},
        {"the largest two-byte form", "\xdf\xbf", 0, {0x7ff, 2, 0}},
        {"the smallest three-byte form", "\xe0\xa0\x80", 0, {0x800, 3, 0}},
        {"the last before the surrogates", "\xed\x9f\xbf", 0, {0xd7ff, 3, 0}},
        {"the largest three-byte form", "\xef\xbf\xbf", 0, {0xffff, 3, 0}},
        {"the smallest four-byte form", "\xf0\x90\x80\x80", 0, {0x10000, 4, 0}},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", 0, {0x10ffff, 4, 0}},
        {"a character after others", "ab\xc3\xa9", 2, {0xe9, 2, 0}},
        {"an overlong two-byte lead", "\xc1\xbf", 0, {0, 0, 1}},
        {"an overlong three-byte form", "\xe0\x9f\xbf", 0, {0, 0, 1}},
        {"a surrogate", "\xed\xa0\x80", 0, {0, 0, 1}},
        {"an overlong four-byte form", "\xf0\x8f\xbf\xbf", 0, {0, 0, 1}},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 0, {0, 0, 1}},
        {"a lead no form has", "\xf5\x80\x80\x80", 0, {0, 0, 1}},
        {"a lone continuation byte", "\x80", 0, {0, 0, 1}},
        {"a two-byte form cut by ASCII", "\xc3z", 0, {0, 0, 1}},
        {"a three-byte form cut by ASCII", "\xe2\x82z", 0, {0, 0, 2}},
        {"a four-byte form cut by a lead", "\xf0\x9f\x98\xc3\xa9", 0, {0, 0, 3}},
        {"a two-byte form cut by the end", "\xc3", 0, {0, 0, 1}},
        {"a three-byte form cut by the end", "\xe2\x82", 0, {0, 0, 2}},
        {"a four-byte form cut by the end", "\xf0\x9f\x98", 0, {0, 0, 3}},
        {"at the end", "a", 1, {0, 0, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A buffer of exactly the text's bytes, so that a read past its end
        // is one past an allocation, which AddressSanitizer reports.
        const auto bytes = std::make_unique<char[]>(r.text.size());
        // The copy adds no terminating null. A std::string has a readable one after its last byte,
        // which would hide a read one byte too far.
        r.text.copy(bytes.get(), r.text.size());
        const utf8_char c = utf8_at(std::string_view(bytes.get(), r.text.size()), r.at);
        EXPECT_EQ(c.code_point, r.expected.code_point);
        EXPECT_EQ(c.length, r.expected.length);
        EXPECT_EQ(c.invalid, r.expected.invalid);
    }
}

// The values sit on both sides of each change of length (7F and 80, 7FF and 800, FFFF and 10000)
// and of the surrogate gap, D7FF and E000.
TEST(Utf8At, DecodesWhatAppendUtf8Writes) {
    for (const std::uint32_t c : {0x0u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xd7ffu, 0xe000u, 0xfffdu,
                                  0xffffu, 0x10000u, 0x10ffffu}) {
        SCOPED_TRACE(c);
        std::string text;
        append_utf8(text, c);
        const utf8_char read = utf8_at(text, 0);
        EXPECT_EQ(read.code_point, c);
        // Equal sizes mean that the decoder used all the bytes written. For code point 0 this is
        // also what tells a real null character, of length 1, from a failure.
        EXPECT_EQ(read.length, text.size());
    }
}

TEST(HtmlEscaped, MakesHostileTextInertAndValid) {
    const std::string fffd = "\xef\xbf\xbd";
    struct row {
        const char* name;
        std::string text;
        std::string escaped;
    };
    // The number of U+FFFD follows utf8_at's invalid count: E2 82 at the end is one broken
    // sequence and gives one, while ED A0 80 fails at each byte in turn and gives three.
    // Noncharacters are well-formed and still replaced. The row with a null passes its length, 4,
    // because a plain literal would end at that null.
    const row rows[] = {
        {"markup", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a reference", "a &amp; b", "a &amp;amp; b"},
        {"quotes", "\"double\" 'single'", "&quot;double&quot; &#39;single&#39;"},
        {"tab and line feed kept", "a\tb\nc", "a\tb\nc"},
        {"C0 controls", std::string("nul\0", 4) + " bell\x07 esc\x1b[31m cr\r",
         "nul\\x00 bell\\x07 esc\\x1b[31m cr\\x0d"},
        {"delete", "\x7f", "\\x7f"},
        {"a C1 control", "next\xc2\x85line", "next\\u0085line"},
        {"valid characters kept", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a lone continuation byte", "a\x80z", "a" + fffd + "z"},
        {"a sequence cut at the end", "a\xe2\x82", "a" + fffd},
        {"a sequence cut by ASCII", "\xe2\x82<", fffd + "&lt;"},
        {"an overlong slash", "\xc0\xaf", fffd + fffd},
        {"an overlong three-byte form", "\xe0\x80\xaf", fffd + fffd + fffd},
        {"a surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
        {"past U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"bytes no sequence starts with", "\xf5\xff\xfe", fffd + fffd + fffd},
        {"noncharacters", "\xef\xbf\xbe\xef\xb7\x90", fffd + fffd},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(html_escaped(r.text), r.escaped);
    }
}

// Whether `text` is well-formed UTF-8 with no markup character, no control
// but tab and line feed, and '&' only in the references the escape writes.
std::string unsafe_part(const std::string& text) {
    // Returns the first fault found, or an empty string. It decodes by itself instead of calling
    // utf8_at, so a mistake in that decoder can't hide itself here. Each pass starts at a lead
    // byte, since `at` moves by whole sequences.
    for (std::size_t at = 0; at < text.size();) {
        const auto b = static_cast<unsigned char>(text[at]);
        if (b == '<' || b == '>' || b == '"' || b == '\'') return "markup at " + std::to_string(at);
        if (b == '&') {
            bool known = false;
            for (const char* r : {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"})
                known = known || text.compare(at, std::string(r).size(), r) == 0;
            if (!known) return "a bare & at " + std::to_string(at);
        }
        if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f)
            return "a control at " + std::to_string(at);
        // The length is a guess from the lead byte until the next line has run: 80 to C1 also come
        // out as 2 and are rejected there.
        std::size_t length = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
        if (b >= 0x80 && (b < 0xc2 || b > 0xf4)) return "a bad lead byte at " + std::to_string(at);
        // This has to come before the loop below, which reads text[at + k] without a check of its
        // own.
        if (at + length > text.size()) return "a cut sequence at " + std::to_string(at);
        // The shift leaves the lead byte's payload bits: 1F for two bytes, 0F for three, 07 for
        // four. C2 85 gives 2, then (2 << 6) | 5 = 85, a C1 control.
        std::uint32_t c = length == 1 ? b : b & (0x7fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[at + k]);
            if ((next & 0xc0) != 0x80) return "a bad continuation at " + std::to_string(at + k);
            c = (c << 6) | (next & 0x3fu);
        }
        // Indexed by length; entry 0 is a filler. E0 80 AF decodes to 2F, below the 800 that three
        // bytes must reach, so it is overlong.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[length] || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff)
            return "an overlong form, surrogate or value past U+10FFFF at " + std::to_string(at);
        if (c >= 0x80 && c <= 0x9f) return "a C1 control at " + std::to_string(at);
        at += length;
    }
    return "";
}

TEST(HtmlEscaped, RandomBytesComeOutWellFormedAndInert) {
    const unsigned seed = 20261224;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // The distribution is over int because the standard doesn't allow character types here; the
    // result is narrowed to a byte afterwards.
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 40);
    for (int k = 0; k < 5000; ++k) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += static_cast<char>(byte(random));
        const std::string fault = unsafe_part(html_escaped(text));
        ASSERT_EQ(fault, "") << "input " << ::testing::PrintToString(text);
    }
}

TEST(Numbers, PrintAsThePageShowsThem) {
    EXPECT_EQ(px(12.0), "12");
    EXPECT_EQ(px(12.54), "12.5");
    EXPECT_EQ(px(-0.01), "0") << "no minus zero";
    EXPECT_EQ(grouped(0), "0");
    EXPECT_EQ(grouped(999), "999");
    EXPECT_EQ(grouped(1000), "1,000");
    EXPECT_EQ(grouped(18446744073709551615u), "18,446,744,073,709,551,615");
    EXPECT_EQ(ms_text(0.1254), "0.125 ms");
    EXPECT_EQ(ms_text(12.5), "12.50 ms");
    EXPECT_EQ(ms_text(125), "125.0 ms");
    EXPECT_EQ(ms_text(-12.5), "-12.50 ms") << "by its size, whatever its sign";
    struct step_row {
        double least;
        double step;
    };
    // Steps are 1, 2 or 5 times a power of ten, rounded up: 7 gives 10. The value just above 2
    // must stay at 2 and not jump to 5 over a rounding error, and zero or less falls back to 1.
    for (const auto& [least, step] :
         {step_row{0.3, 0.5}, step_row{1, 1}, step_row{1.5, 2}, step_row{2.0000000001, 2},
          step_row{7, 10}, step_row{0, 1}, step_row{-3, 1}}) {
        SCOPED_TRACE(least);
        EXPECT_DOUBLE_EQ(nice_step(least), step);
    }
}

TEST(Wrapped, BreaksBetweenUnitsWithinTheWidth) {
    struct row {
        const char* name;
        std::wstring text;
        std::size_t width;
        std::wstring lines;
    };
    // The indent counts towards the width: "one two" with its indent of 2 fills 9 exactly.
    // Continuation lines are indented by 4. A word too long for any line is kept whole and runs
    // over, and empty text gives no line at all, not an empty one.
    const row rows[] = {
        {"fits", L"one two", 20, L"  one two\n"},
        {"at a blank", L"one two three", 11, L"  one two\n    three\n"},
        {"exactly as wide", L"one two", 9, L"  one two\n"},
        {"a run of blanks kept", L"a:   1 ms", 20, L"  a:   1 ms\n"},
        {"a run of blanks at a break dropped", L"abcdef   gh", 9, L"  abcdef\n    gh\n"},
        {"a word longer than a line", L"a abcdefghijkl b", 8, L"  a\n    abcdefghijkl\n    b\n"},
        {"nothing", L"", 8, L""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(wrapped(r.text, r.width, 2, 4), r.lines);
    }
    // Units kept whole, joined by their separator.
    EXPECT_EQ(wrapped({L"# own lane", L"+ taken from another", L"blank: idle"}, L"   ", 36, 2, 2),
              L"  # own lane   + taken from another\n  blank: idle\n");
}

}  // namespace
