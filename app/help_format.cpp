#include "app/help_format.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

namespace {

// Columns, not bytes: a UTF-8 continuation byte takes none.
std::size_t columns(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// `tag` in the first column, `text` wrapped in the second from column
// `column`; a tag too wide for its column puts the text on the next line. A
// line too narrow for 20 columns of text there indents the text by 6 instead.
std::string row(const std::string& tag, const std::string& text, std::size_t column,
                std::size_t width) {
    if (width < column + 20) column = 6;
    const std::string body = wrapped(text, width > column ? width - column : 1, column);
    std::string line = "  " + tag;
    if (body.empty()) return line + "\n";
    if (columns(line) + 2 > column) {
        line += "\n";
        line.append(column, ' ');
    } else {
        line.append(column - columns(line), ' ');
    }
    return line + body + "\n";
}

class formatter : public CLI::Formatter {
public:
    explicit formatter(std::size_t width) : width_(width) {}

    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        std::string out = make_usage(app, name);
        if (!app->get_description().empty()) {
            out += "\n" + wrapped(app->get_description(), width_) + "\n";
        }
        out += make_groups(app, mode);
        return out + make_footer(app);
    }

    std::string make_group(std::string group, bool is_positional,
                           std::vector<const CLI::Option*> opts) const override {
        // The widest name sets the second column, unless it would leave the
        // descriptions less than half the line.
        std::size_t column = 0;
        for (const CLI::Option* opt : opts) {
            column = std::max(column, columns(make_option_name(opt, is_positional)) + 4);
        }
        column = std::min(column, width_ / 2);
        std::string out = "\n" + group + ":\n";
        for (const CLI::Option* opt : opts) {
            out += row(make_option_name(opt, is_positional), make_option_desc(opt), column, width_);
        }
        return out;
    }

    // "-h, --help", "--threads N": the names, then the value's name alone.
    std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
        std::string names = CLI::Formatter::make_option_name(opt, is_positional);
        for (std::size_t at = names.find(','); at != std::string::npos;
             at = names.find(',', at + 2)) {
            names.insert(at + 1, " ");
        }
        if (opt->get_type_size() != 0 && !opt->get_type_name().empty()) {
            names += " " + value_name(opt);
        }
        return names;
    }

    // The description, then what the option takes and needs: "(N: 1 to 256;
    // needs --option)".
    std::string make_option_desc(const CLI::Option* opt) const override {
        std::vector<std::string> notes;
        const std::string type = opt->get_type_size() != 0 ? opt->get_type_name() : "";
        if (const std::size_t colon = type.find(':'); colon != std::string::npos) {
            notes.push_back(type.substr(0, colon) + ": " + type.substr(colon + 1));
        }
        for (const CLI::Option* needed : opt->get_needs()) {
            notes.push_back("needs " + needed->get_name());
        }
        std::string text = opt->get_description();
        for (std::size_t k = 0; k < notes.size(); ++k) {
            text += (k == 0 ? " (" : "; ") + notes[k];
        }
        return notes.empty() ? text : text + ")";
    }

    std::string make_footer(const CLI::App* app) const override {
        std::istringstream lines(app->get_footer());
        struct section {
            std::string heading;
            std::vector<std::pair<std::string, std::string>> rows;
        };
        std::vector<section> sections;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            const std::size_t tab = line.find('\t');
            if (tab == std::string::npos || sections.empty()) {
                sections.push_back({line, {}});
            } else {
                sections.back().rows.emplace_back(line.substr(0, tab), line.substr(tab + 1));
            }
        }
        std::string out;
        for (const section& s : sections) {
            std::size_t column = 0;
            for (const auto& [tag, text] : s.rows) column = std::max(column, columns(tag) + 4);
            column = std::min(column, width_ * 2 / 3);
            out += "\n" + s.heading + "\n";
            for (const auto& [tag, text] : s.rows) out += row(tag, text, column, width_);
        }
        return out;
    }

private:
    // The value's name without the validator's description CLI11 joins to it.
    static std::string value_name(const CLI::Option* opt) {
        const std::string type = opt->get_type_name();
        return type.substr(0, type.find(':'));
    }

    std::size_t width_;
};

}  // namespace

std::size_t help_width() {
    winsize window{};
    if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 &&
        window.ws_col > 0)
        return std::max<std::size_t>(window.ws_col, 40);
    return 80;
}

std::string wrapped(const std::string& text, std::size_t width, std::size_t indent) {
    std::string out;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t to = text.find("\n\n", from);
        if (to == std::string::npos) to = text.size();
        std::vector<std::vector<std::string>> lines(1);
        std::size_t used = 0;
        for (const std::string& word : words(text.substr(from, to - from))) {
            std::vector<std::string>& line = lines.back();
            if (line.empty() || used + 1 + columns(word) <= width) {
                used += (line.empty() ? 0 : 1) + columns(word);
                line.push_back(word);
                continue;
            }
            // No line starts with a dash, where it would read as an option's
            // name (to the shell's completion too, which reads the options
            // from here): the words before come down with it.
            std::vector<std::string> next = {word};
            while (next.front()[0] == '-' && line.size() > 1) {
                next.insert(next.begin(), line.back());
                line.pop_back();
            }
            used = 0;
            for (const std::string& w : next) used += (used == 0 ? 0 : 1) + columns(w);
            lines.push_back(next);
        }
        if (!out.empty()) out += "\n\n" + std::string(indent, ' ');
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (k != 0) out += "\n" + std::string(indent, ' ');
            for (std::size_t w = 0; w < lines[k].size(); ++w) {
                out += (w == 0 ? "" : " ") + lines[k][w];
            }
        }
        from = to + 2;
    }
    return out;
}

std::shared_ptr<CLI::FormatterBase> help_formatter(std::size_t width) {
    return std::make_shared<formatter>(width);
}
