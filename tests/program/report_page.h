// A small HTML reader for the report page, as the program writes it or as a
// browser serializes its DOM, and the checks every report page must pass: a
// row per thread in each timeline, stretches whose offsets cover the call's
// range exactly once, and a thread-time whose parts add up to all of it.
// The page of --contrast has checks of its own: a bar per row of its table,
// each as long as its time to the picture's scale. Built on the standard
// library only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace report_page {

struct element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;  // the text directly inside it, references decoded
    // Elements refer to one another by index into document::elements rather than by pointer, so
    // the links hold while parse grows the vector. The root alone has -1.
    int parent = -1;
    std::vector<int> children;

    // A missing attribute gives nullopt, while one written without a value, such as `defer`, gives
    // an empty string. Attribute names keep the case they were written in, so the lookup is
    // case-sensitive.
    [[nodiscard]] std::optional<std::string> get(const std::string& attribute) const {
        const auto found = attributes.find(attribute);
        if (found == attributes.end()) return std::nullopt;
        return found->second;
    }
    [[nodiscard]] bool has_class(const std::string& css) const {
        // The class attribute is split at white space and whole words are compared, so "own"
        // matches class="mark own" but not class="owner".
        std::istringstream words(get("class").value_or(""));
        for (std::string w; words >> w;) {
            if (w == css) return true;
        }
        return false;
    }
};

struct document {
    std::vector<element> elements;    // in document order; 0 is the root
    std::vector<std::string> faults;  // of the markup itself

    // The elements under `under` (itself not included) named `name`.
    [[nodiscard]] std::vector<int> find(int under, const std::string& name) const {
        // A child goes in before its own descendants, so the result is in document order. The
        // search also goes on below a match, which finds an element nested in another of the same
        // name. Since parse lowers tag names, `name` has to be in lower case.
        std::vector<int> found;
        for (const int c : elements[static_cast<std::size_t>(under)].children) {
            if (elements[static_cast<std::size_t>(c)].name == name) found.push_back(c);
            const auto deeper = find(c, name);
            found.insert(found.end(), deeper.begin(), deeper.end());
        }
        return found;
    }
    [[nodiscard]] const element& at(int k) const { return elements[static_cast<std::size_t>(k)]; }
};

// Decodes in one pass and does not scan its own output again: "&amp;lt;" becomes "&lt;", not "<",
// because `at` moves past the first ';' and "lt;" is then copied as plain text.
inline std::string decoded(const std::string& text, std::vector<std::string>& faults) {
    static const std::map<std::string, std::string> named = {{"amp", "&"},  {"lt", "<"},
                                                             {"gt", ">"},   {"quot", "\""},
                                                             {"apos", "'"}, {"nbsp", "\xc2\xa0"}};
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '&') {
            out += text[at++];
            continue;
        }
        const std::size_t end = text.find(';', at);
        // A ';' more than 10 characters away is taken as punctuation. In "R&D spending rose;" it
        // lies 16 away, so the '&' is reported, kept in the text, and reading goes on right after
        // it.
        if (end == std::string::npos || end - at > 10) {
            faults.push_back("a bare '&' in: " + text.substr(at, 20));
            out += text[at++];
            continue;
        }
        const std::string name = text.substr(at + 1, end - at - 1);
        if (!name.empty() && name[0] == '#') {
            // "&#x27;" leaves the name "#x27", of which "27" is read in base 16, giving 39.
            // "&#39;" skips only the '#' and gives the same apostrophe.
            const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            const unsigned long c = std::stoul(name.substr(hex ? 2 : 1), nullptr, hex ? 16 : 10);
            // A code point below 0x80 is a single byte in UTF-8, so the cast is its whole
            // encoding.
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += "?";  // the checks need no other character from a reference
            }
        } else if (const auto found = named.find(name); found != named.end()) {
            out += found->second;
        } else {
            // Unlike a bare '&', an unknown reference leaves nothing in the text; only the fault
            // records it.
            faults.push_back("an unknown reference &" + name + ";");
        }
        at = end + 1;
    }
    return out;
}

// Reads `html`: tags, attributes (quoted or not), text, comments, the
// doctype, raw text in script and style, and HTML's void elements.
inline document parse(const std::string& html) {
    // These have no end tag. Were one left open, all that follows a `<br>` would nest inside it
    // and the next end tag would not match.
    static const std::vector<std::string> void_elements = {
        "area",  "base", "br",   "col",    "embed", "hr", "img",
        "input", "link", "meta", "source", "track", "wbr"};
    document doc;
    // The root exists before any tag is read, so text outside all tags has an element to go to and
    // find(0, ...) searches the whole page.
    doc.elements.push_back({"#root", {}, "", -1, {}});
    // Index of the innermost element not yet closed. Together with the parent links it serves as
    // the stack of open elements: a start tag moves it down, a matching end tag moves it to the
    // parent.
    int open = 0;
    std::size_t at = 0;
    const auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return s;
    };
    while (at < html.size()) {
        const std::size_t tag = html.find('<', at);
        const std::string text = html.substr(at, tag == std::string::npos ? tag : tag - at);
        // Text is appended because children and comments split it: "a<b>x</b>c" leaves "ac" in the
        // outer element and "x" in b.
        doc.elements[static_cast<std::size_t>(open)].text += decoded(text, doc.faults);
        if (tag == std::string::npos) break;
        // Has to be tested before "<!", which a comment also begins with; otherwise a '>' inside
        // the comment would end it.
        if (html.compare(tag, 4, "<!--") == 0) {
            const std::size_t end = html.find("-->", tag + 4);
            if (end == std::string::npos) {
                doc.faults.push_back("an unclosed comment");
                break;
            }
            at = end + 3;
            continue;
        }
        if (html.compare(tag, 2, "<!") == 0) {
            at = html.find('>', tag) + 1;
            continue;
        }
        const std::size_t close = html.find('>', tag);
        if (close == std::string::npos) {
            doc.faults.push_back("an unclosed tag");
            break;
        }
        if (html[tag + 1] == '/') {
            const std::string name = lower(html.substr(tag + 2, close - tag - 2));
            // An end tag that does not match is reported and otherwise ignored. For
            // `<g><rect></g>` the rect stays open, so the page gets a second fault at the end for
            // an element never closed.
            if (doc.elements[static_cast<std::size_t>(open)].name != name) {
                doc.faults.push_back("</" + name + "> closes <" +
                                     doc.elements[static_cast<std::size_t>(open)].name + ">");
            } else {
                open = doc.elements[static_cast<std::size_t>(open)].parent;
            }
            at = close + 1;
            continue;
        }
        element e;
        std::size_t p = tag + 1;
        while (p < close && html[p] != ' ' && html[p] != '/' && html[p] != '\n') ++p;
        e.name = lower(html.substr(tag + 1, p - tag - 1));
        // Set by a slash standing apart from a value, as in `<rect/>`. Such an element must not
        // become the open one, since no end tag will follow.
        bool self_closed = false;
        while (p < close) {
            while (p < close && (html[p] == ' ' || html[p] == '\n' || html[p] == '\t')) ++p;
            if (p >= close) break;
            if (html[p] == '/') {
                self_closed = true;
                ++p;
                continue;
            }
            std::size_t name_end = p;
            while (name_end < close && html[name_end] != '=' && html[name_end] != ' ' &&
                   html[name_end] != '>')
                ++name_end;
            const std::string name = html.substr(p, name_end - p);
            std::string value;
            p = name_end;
            if (p < close && html[p] == '=') {
                ++p;
                // The value ends at the same kind of quote that began it, so title="it's" keeps
                // its apostrophe.
                if (html[p] == '"' || html[p] == '\'') {
                    const std::size_t end = html.find(html[p], p + 1);
                    value = html.substr(p + 1, end - p - 1);
                    p = end + 1;
                } else {
                    // npos is the largest std::size_t, so when no space follows, std::min picks
                    // the end of the tag.
                    const std::size_t end = std::min(html.find(' ', p), close);
                    value = html.substr(p, end - p);
                    p = end;
                }
            }
            // Checked before the assignment below, which would make the name present in any case.
            // The later value replaces the earlier one.
            if (e.attributes.count(name) != 0)
                doc.faults.push_back("attribute " + name + " twice on <" + e.name + ">");
            e.attributes[name] = decoded(value, doc.faults);
        }
        e.parent = open;
        // The size before the push is the position the new element is about to take, so the parent
        // can list it already.
        const int index = static_cast<int>(doc.elements.size());
        doc.elements[static_cast<std::size_t>(open)].children.push_back(index);
        const bool is_void =
            std::find(void_elements.begin(), void_elements.end(), e.name) != void_elements.end();
        // Copied because the name is still needed after `e` has been moved into the vector.
        const std::string name = e.name;
        doc.elements.push_back(std::move(e));
        at = close + 1;
        // Script and style hold raw text: a '<' there starts no tag and "&&" is no faulty
        // reference. The text is stored undecoded and the end tag skipped here, so the element
        // never becomes the open one.
        if (name == "script" || name == "style") {
            const std::size_t end = html.find("</" + name, at);
            doc.elements.back().text = html.substr(at, end - at);
            at = html.find('>', end) + 1;
            continue;
        }
        if (!is_void && !self_closed) open = index;
    }
    // Names only the innermost open element, even if its ancestors are unclosed too.
    if (open != 0) doc.faults.push_back("<" + doc.at(open).name + "> is never closed");
    return doc;
}

// A range of offsets in the demonstration's terms, both ends included.
using range = std::pair<std::uint64_t, std::uint64_t>;

// Empty when `ranges` cover first to last exactly once; else what is wrong.
inline std::string coverage_fault(std::vector<range> ranges, std::uint64_t first,
                                  std::uint64_t last) {
    // Sorting lets each range be compared with just the end of the one before. The vector is a
    // copy, so the caller's order is untouched.
    std::sort(ranges.begin(), ranges.end());
    // The lowest offset not yet accounted for.
    std::uint64_t next = first;
    for (const auto& [from, to] : ranges) {
        if (to < from)
            return "a range from " + std::to_string(from) + " back to " + std::to_string(to);
        // With first 0, the ranges 0-4 and 4-9 give "4 drawn twice", since next is 5 at the
        // second; 0-4 and 7-9 give "5 to 6 missing".
        if (from != next) {
            return from < next
                       ? std::to_string(from) + " drawn twice"
                       : std::to_string(next) + " to " + std::to_string(from - 1) + " missing";
        }
        next = to + 1;
    }
    // Also catches an empty list, where next is still first, and ranges that run past last.
    return next == last + 1 ? "" : "covered only up to " + std::to_string(next);
}

// "1-5 9-12" as ranges.
inline std::vector<range> ranges_of(const std::string& text) {
    std::vector<range> ranges;
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        const std::size_t dash = w.find('-');
        if (dash == std::string::npos) {
            // A number without a dash is a range of one offset: "7" becomes 7 to 7.
            ranges.emplace_back(std::stoull(w), std::stoull(w));
        } else {
            ranges.emplace_back(std::stoull(w.substr(0, dash)), std::stoull(w.substr(dash + 1)));
        }
    }
    return ranges;
}

// What a timeline shows.
struct timeline {
    std::string view;
    // The count the svg states in data-threads, kept apart from the rows it draws so that faults
    // can compare the two.
    unsigned threads = 0;
    std::vector<unsigned> rows;  // their data-thread, in order
    std::size_t marks = 0;       // of work
    std::size_t untitled = 0;    // marks of work without a tooltip
    std::string coverage;        // empty when every offset is drawn once
};

inline std::vector<timeline> timelines(const document& doc) {
    std::vector<timeline> found;
    for (const int svg : doc.find(0, "svg")) {
        const element& s = doc.at(svg);
        if (!s.has_class("timeline")) continue;
        timeline t;
        t.view = s.get("data-view").value_or("?");
        t.threads = static_cast<unsigned>(std::stoul(s.get("data-threads").value_or("0")));
        // Gathered over all rows, because the threads share one call's range. An offset drawn in
        // two rows thus shows up as drawn twice.
        std::vector<range> ranges;
        for (const int g : doc.find(svg, "g")) {
            if (!doc.at(g).has_class("row")) continue;
            t.rows.push_back(
                static_cast<unsigned>(std::stoul(doc.at(g).get("data-thread").value_or("0"))));
            for (const int r : doc.find(g, "rect")) {
                const element& mark = doc.at(r);
                const bool work =
                    mark.has_class("own") || mark.has_class("taken") || mark.has_class("merged");
                // Other rects in a row are neither counted nor taken as covering anything.
                if (!work) continue;
                ++t.marks;
                if (doc.find(r, "title").empty()) ++t.untitled;
                // data-function is tried first, whatever the class: "2" covers just 2. A merged
                // mark may cover several separate ranges, and one that lists none adds nothing, so
                // its offsets come out as missing. The rest cover data-first to data-last.
                if (const auto f = mark.get("data-function")) {
                    ranges.emplace_back(std::stoull(*f), std::stoull(*f));
                } else if (mark.has_class("merged")) {
                    const auto listed = ranges_of(
                        mark.get("data-ranges").value_or(mark.get("data-functions").value_or("")));
                    ranges.insert(ranges.end(), listed.begin(), listed.end());
                } else {
                    ranges.emplace_back(std::stoull(mark.get("data-first").value_or("0")),
                                        std::stoull(mark.get("data-last").value_or("0")));
                }
            }
        }
        const std::string calls = s.get("data-calls").value_or("0");
        // With no call, or no data-calls at all, there is no range to cover, so a single mark of
        // work is a fault.
        if (calls == "0") {
            t.coverage = ranges.empty() ? "" : "work drawn for no call";
        } else if (calls != "1") {
            t.coverage = "the check reads runs of one call, not " + calls;
        } else if (const auto functions = s.get("data-functions")) {
            // data-functions is a count, so "3" asks for 0 to 2.
            t.coverage = coverage_fault(ranges, 0, std::stoull(*functions) - 1);
        } else {
            t.coverage = coverage_fault(ranges, std::stoull(s.get("data-first").value_or("0")),
                                        std::stoull(s.get("data-last").value_or("0")));
        }
        found.push_back(std::move(t));
    }
    return found;
}

// A share as the page writes it, "12.3 %" or "-4.0 %", read into `tenths` (of
// a percent); false for any other text.
inline bool read_tenths(const std::string& text, std::int64_t& tenths) {
    const std::size_t point = text.find('.');
    if (point == std::string::npos || text.size() != point + 4 ||
        text.compare(point + 2, 2, " %") != 0)
        return false;
    const std::string digits = text.substr(0, point) + text[point + 1];
    const bool negative = !digits.empty() && digits[0] == '-';
    if (digits.size() == (negative ? 1u : 0u) ||
        digits.find_first_not_of("0123456789", negative ? 1 : 0) != std::string::npos)
        return false;
    tenths = std::stoll(digits);
    return !(negative && tenths == 0);
}

inline std::int64_t number_of(const element& e, const std::string& attribute) {
    return std::stoll(e.get(attribute).value_or("0"));
}

// Where the thread-time went, as each table on the page says it: its parts
// must add up to the thread-time to the nanosecond, the thread-time be the
// threads times the wall time, and the shares add up to 100.0 %.
struct thread_time_check {
    std::size_t splits = 0;  // the tables of one run, and the rows of --scaling's
    std::vector<std::string> faults;
};

inline thread_time_check check_thread_time(const document& doc) {
    thread_time_check check;
    const auto check_sums = [&check](const std::string& what, const element& e, std::int64_t parts,
                                     std::int64_t tenths, std::size_t count) {
        ++check.splits;
        const std::int64_t total = number_of(e, "data-thread-time-ns");
        if (count != 5) check.faults.push_back(what + ": " + std::to_string(count) + " parts");
        if (total != number_of(e, "data-threads") * number_of(e, "data-wall-ns"))
            check.faults.push_back(what + ": the thread-time is not threads x wall time");
        if (parts != total) {
            check.faults.push_back(what + ": the parts add up to " + std::to_string(parts) +
                                   " ns of " + std::to_string(total));
        }
        if (tenths != 1000)
            check.faults.push_back(what + ": the shares add up to " + std::to_string(tenths) +
                                   " tenths of a percent");
    };
    for (const int table : doc.find(0, "table")) {
        const element& t = doc.at(table);
        if (t.has_class("thread-time")) {
            std::int64_t parts = 0;
            std::int64_t tenths = 0;
            std::size_t count = 0;
            for (const int r : doc.find(table, "tr")) {
                const element& row = doc.at(r);
                if (!row.get("data-part")) continue;
                ++count;
                parts += number_of(row, "data-ns");
                const auto cells = doc.find(r, "td");
                std::int64_t shown = 0;
                if (cells.size() < 2 || !read_tenths(doc.at(cells[1]).text, shown) ||
                    shown != number_of(row, "data-tenths")) {
                    check.faults.push_back("thread-time: the share of " + *row.get("data-part") +
                                           " reads wrong");
                }
                tenths += shown;
            }
            check_sums("thread-time", t, parts, tenths, count);
        } else if (t.has_class("thread-time-counts")) {
            for (const int r : doc.find(table, "tr")) {
                const element& row = doc.at(r);
                if (!row.get("data-parts-ns")) continue;
                const std::string what = "thread-time on " + row.get("data-threads").value_or("?");
                std::int64_t parts = 0;
                std::size_t count = 0;
                std::istringstream ns(*row.get("data-parts-ns"));
                for (std::int64_t part = 0; ns >> part; ++count) parts += part;
                std::int64_t tenths = 0;
                const auto cells = doc.find(r, "td");
                for (std::size_t c = 2; c < cells.size(); ++c) {
                    std::int64_t shown = 0;
                    if (!read_tenths(doc.at(cells[c]).text, shown))
                        check.faults.push_back(what + ": a share reads wrong");
                    tenths += shown;
                }
                check_sums(what, row, parts, tenths, count);
            }
        }
    }
    return check;
}

// Every fault of a report page: its markup, each timeline's rows and
// coverage, and what it says of the thread-time. With `threads` other than 0,
// each timeline must have that many rows.
inline std::vector<std::string> faults(const document& doc, unsigned threads = 0) {
    std::vector<std::string> found = doc.faults;
    const auto thread_time = check_thread_time(doc);
    found.insert(found.end(), thread_time.faults.begin(), thread_time.faults.end());
    const auto all = timelines(doc);
    if (all.empty()) found.push_back("no timeline");
    for (const auto& t : all) {
        const std::string in = "timeline '" + t.view + "': ";
        std::vector<unsigned> expected(t.threads);
        for (unsigned k = 0; k < t.threads; ++k) expected[k] = k;
        if (t.rows != expected) {
            found.push_back(in + std::to_string(t.rows.size()) + " rows for " +
                            std::to_string(t.threads) + " threads, or out of order");
        }
        if (threads != 0 && t.threads != threads)
            found.push_back(in + std::to_string(t.threads) + " threads, not " +
                            std::to_string(threads));
        if (t.untitled != 0)
            found.push_back(in + std::to_string(t.untitled) + " marks without a tooltip");
        if (!t.coverage.empty()) found.push_back(in + t.coverage);
    }
    return found;
}

// What --contrast's page shows: its bars in order, and its table's rows.
struct contrast_bar {
    std::string way;     // data-way
    std::string result;  // data-result: "check", "right" or "wrong"
    double ms = 0;       // data-ms
    std::string css;     // the bar's class
    double x = 0;
    double width = 0;
    std::string title;  // its tooltip
    std::string label;  // the text right of it
};

struct contrast_table_row {
    std::string way;
    bool wrong = false;              // marked as such
    std::vector<std::string> cells;  // ms, speedup, result
};

struct contrast_page {
    std::size_t pictures = 0;  // svg.contrast
    double scale = 0;          // px per ms
    double left = 0;           // where the bars start
    std::vector<contrast_bar> bars;
    std::vector<contrast_table_row> rows;
};

inline double number_in(const element& e, const std::string& attribute) {
    return std::stod(e.get(attribute).value_or("0"));
}

inline contrast_page contrast_of(const document& doc) {
    contrast_page page;
    for (const int svg : doc.find(0, "svg")) {
        if (!doc.at(svg).has_class("contrast")) continue;
        ++page.pictures;
        page.scale = number_in(doc.at(svg), "data-scale");
        page.left = number_in(doc.at(svg), "data-left");
        for (const int g : doc.find(svg, "g")) {
            const element& way = doc.at(g);
            if (!way.has_class("way")) continue;
            contrast_bar bar;
            bar.way = way.get("data-way").value_or("");
            bar.result = way.get("data-result").value_or("");
            bar.ms = number_in(way, "data-ms");
            const auto rects = doc.find(g, "rect");
            if (!rects.empty()) {
                const element& r = doc.at(rects.front());
                bar.css = r.get("class").value_or("");
                bar.x = number_in(r, "x");
                bar.width = number_in(r, "width");
                for (const int t : doc.find(rects.front(), "title")) bar.title = doc.at(t).text;
            }
            for (const int t : doc.find(g, "text")) {
                if (doc.at(t).has_class("bar-label")) bar.label = doc.at(t).text;
            }
            page.bars.push_back(std::move(bar));
        }
    }
    for (const int table : doc.find(0, "table")) {
        if (!doc.at(table).has_class("contrast")) continue;
        for (const int r : doc.find(table, "tr")) {
            const element& row = doc.at(r);
            if (!row.get("data-way")) continue;
            contrast_table_row t{*row.get("data-way"), row.has_class("wrong"), {}};
            for (const int c : doc.find(r, "td")) t.cells.push_back(doc.at(c).text);
            page.rows.push_back(std::move(t));
        }
    }
    return page;
}

// Every fault of --contrast's page: its markup; one picture; a bar for each
// row of the table, in its order and each way once, the serial run's first;
// each bar from the same start, as long as its time to the scale (1 px at
// least, to the tenth of a pixel the page writes), with a tooltip; a wrong
// way marked so in its bar, its label and its row, and a right one not.
inline std::vector<std::string> contrast_faults(const document& doc) {
    std::vector<std::string> found = doc.faults;
    const contrast_page page = contrast_of(doc);
    if (page.pictures != 1) found.push_back(std::to_string(page.pictures) + " contrast pictures");
    if (page.bars.empty()) found.push_back("no bars");
    if (page.bars.size() != page.rows.size())
        found.push_back(std::to_string(page.bars.size()) + " bars for " +
                        std::to_string(page.rows.size()) + " rows of the table");
    std::vector<std::string> seen;
    for (std::size_t k = 0; k < page.bars.size(); ++k) {
        const contrast_bar& b = page.bars[k];
        const std::string in = "bar '" + b.way + "': ";
        if (std::find(seen.begin(), seen.end(), b.way) != seen.end()) found.push_back(in + "twice");
        seen.push_back(b.way);
        if (k < page.rows.size() && page.rows[k].way != b.way)
            found.push_back(in + "the table's row there is '" + page.rows[k].way + "'");
        if ((k == 0) != (b.result == "check")) found.push_back(in + "the serial run's place");
        if (b.x != page.left) found.push_back(in + "starts at " + std::to_string(b.x));
        const double length = std::max(b.ms * page.scale, 1.0);
        if (std::abs(b.width - length) > 0.051)
            found.push_back(in + std::to_string(b.width) + " px for " + std::to_string(length));
        if (b.title.empty()) found.push_back(in + "no tooltip");
        const bool wrong = b.result == "wrong";
        const bool says_wrong = b.label.find("wrong by ") != std::string::npos;
        const bool row_wrong = k < page.rows.size() && page.rows[k].wrong;
        if ((b.css == "bar-wrong") != wrong || says_wrong != wrong || row_wrong != wrong)
            found.push_back(in + "marked wrong in some places only");
    }
    return found;
}

}  // namespace report_page
