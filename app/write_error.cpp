#include "app/write_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <locale>
#include <streambuf>

#include "app/messages.h"

namespace {

// The errno of the first write to standard output that failed, 0 while none has.
int first_error = 0;

void keep_errno() {
    if (first_error == 0) first_error = errno;
}

// Passes every character and flush to `inner`, the stream's own buffer, and
// keeps errno when it fails. It holds nothing itself, so `inner` sees every
// write as before, and the C library's flushes stay where they were.
template <typename Char>
class error_keeper : public std::basic_streambuf<Char> {
public:
    explicit error_keeper(std::basic_streambuf<Char>* inner) : inner_(inner) {}

protected:
    using traits = typename std::basic_streambuf<Char>::traits_type;
    using int_type = typename traits::int_type;

    int_type overflow(int_type c) override {
        if (traits::eq_int_type(c, traits::eof())) return sync() == 0 ? traits::not_eof(c) : c;
        errno = 0;
        const int_type written = inner_->sputc(traits::to_char_type(c));
        if (traits::eq_int_type(written, traits::eof())) keep_errno();
        return written;
    }

    std::streamsize xsputn(const Char* text, std::streamsize count) override {
        errno = 0;
        const std::streamsize written = inner_->sputn(text, count);
        if (written < count) keep_errno();
        return written;
    }

    int sync() override {
        errno = 0;
        const int result = inner_->pubsync();
        if (result != 0) keep_errno();
        return result;
    }

    // The character conversion is the inner buffer's (std::wcout.imbue()).
    void imbue(const std::locale& locale) override { inner_->pubimbue(locale); }

private:
    std::basic_streambuf<Char>* inner_;
};

}  // namespace

void keep_write_errors() {
    // Never destroyed: the streams flush at exit, after static objects are gone.
    std::cout.rdbuf(new error_keeper<char>(std::cout.rdbuf()));
    std::wcout.rdbuf(new error_keeper<wchar_t>(std::wcout.rdbuf()));
}

int checked_output(int status) {
    std::cout.flush();
    std::wcout.flush();
    errno = 0;
    if (std::fflush(stdout) != 0) keep_errno();
    if (std::ferror(stdout) == 0 && std::cout && std::wcout) return status;
    if (first_error != 0) {
        std::fprintf(stderr, "%s: write error: %s\n", program_name, std::strerror(first_error));
    } else {
        std::fprintf(stderr, "%s: write error\n", program_name);
    }
    return status == 0 ? 1 : status;
}
