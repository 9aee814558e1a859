#include "app/console.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <locale>
#include <stdexcept>
#include <string>

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The locale name that decides the character type, as the C library reads it.
std::string character_locale() {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return "";
}

bool names_utf8(std::string name) {
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name.find("utf-8") != std::string::npos || name.find("utf8") != std::string::npos;
}

// Both conversions are set, as the libraries differ in which one std::wcout
// uses: libstdc++ writes through the C library's (setlocale's), libc++
// through the codecvt facet of the stream's own locale, which stays "C".
bool set_utf8(const char* name) {
    if (std::setlocale(LC_CTYPE, name) == nullptr ||
        std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        return false;
    try {
        // Only the character type: numbers keep the "C" locale's format.
        std::wcout.imbue(std::locale(std::wcout.getloc(), std::setlocale(LC_CTYPE, nullptr),
                                     std::locale::ctype));
    } catch (const std::runtime_error&) {  // a name the C library takes and the C++ one refuses
        return false;
    }
    return true;
}

}  // namespace

bool use_utf8_console() {
    if (!names_utf8(character_locale())) return false;
    // The environment's own locale, or when that is not installed C.UTF-8,
    // which the C library has built in (glibc 2.35 and later).
    if (set_utf8("") || set_utf8("C.UTF-8")) return true;
    std::setlocale(LC_CTYPE, "C");
    return false;
}

int terminal_width() {
    winsize window{};
    if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 &&
        window.ws_col > 0)
        return window.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        if (end != columns && *end == '\0' && value > 0 && value < 10000)
            return static_cast<int>(value);
    }
    return 80;
}
