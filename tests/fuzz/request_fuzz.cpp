// Fuzzes the request path: an arbitrary datagram of 0 to 1023 bytes is cut,
// checked for the exit command, and answered with every kind of reply (a
// count taken from the input, the error text for its name, an arbitrary
// error text). Every buffer has exactly the size the server gives it, on the
// heap, so AddressSanitizer reports any byte read or written past one.
//
// Input layout: the first 8 bytes are the count (little-endian, shorter
// inputs are padded with zeros); the rest is the datagram, cut to 1023 bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "request.h"
#include "wire.h"

namespace {

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "request path broken: %s\n", what);
    std::abort();
}

std::unique_ptr<char[]> buffer_of(std::size_t size, char fill) {
    auto buffer = std::make_unique<char[]>(size);
    std::memset(buffer.get(), fill, size);
    return buffer;
}

// A reply must be text, one line feed, and a zero after it, all inside buff.
std::string_view check_reply_shape(const char* buff, int length) {
    require(length >= 1 && static_cast<std::size_t>(length) <= wire::buff_size - 1,
            "reply length out of range");
    const auto size = static_cast<std::size_t>(length);
    require(buff[size - 1] == '\n', "reply does not end in a line feed");
    require(buff[size] == '\0', "reply is not zero-terminated");
    require(std::strlen(buff) == size, "reply holds a zero byte");
    return {buff, size};
}

void check_count_reply(std::int64_t count, const char* file_name) {
    auto buff = buffer_of(wire::buff_size, '\0');
    const int length = compose_reply(buff.get(), count, file_name);
    const std::string expected = "Answer:" + std::to_string(count) + "\n";
    require(check_reply_shape(buff.get(), length) == expected, "wrong count reply");
}

// The error text for the cut name, and the reply composed from it.
void check_error_reply(std::string_view name) {
    auto file_name = buffer_of(wire::name_size, '\0');
    std::memcpy(file_name.get(), name.data(), name.size());
    write_open_error(file_name.get());
    const std::string expected_text =
        "(Function)Can't open " + std::string(name.substr(0, 237)) + "!";
    require(file_name.get() == expected_text, "error text lost its shape");

    auto buff = buffer_of(wire::buff_size, '\0');
    const int length = compose_reply(buff.get(), -1, file_name.get());
    require(check_reply_shape(buff.get(), length) == expected_text + "\n",
            "wrong error reply");
}

// Whatever file_name holds, even no zero byte at all, the reply stays inside
// buff: the text up to the first zero, at most 1022 bytes of it.
void check_arbitrary_error_text(std::string_view datagram, std::int64_t count) {
    auto file_name = buffer_of(wire::name_size, '\x5a');
    std::memcpy(file_name.get(), datagram.data(), datagram.size());
    auto buff = buffer_of(wire::buff_size, '\0');
    const std::int64_t negative = count < 0 ? count : -1 - count;
    const int length = compose_reply(buff.get(), negative, file_name.get());
    const std::string_view whole(file_name.get(), wire::name_size);
    const std::string_view text = whole.substr(0, std::min(whole.find('\0'), wire::buff_size - 2));
    require(check_reply_shape(buff.get(), length).substr(0, text.size()) == text &&
                static_cast<std::size_t>(length) == text.size() + 1,
            "reply is not the error text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t raw_count = 0;
    std::memcpy(&raw_count, data, std::min<std::size_t>(size, sizeof raw_count));
    const auto count = static_cast<std::int64_t>(raw_count);
    const std::size_t skip = std::min<std::size_t>(size, sizeof raw_count);
    const std::string_view datagram(reinterpret_cast<const char*>(data) + skip,
                                    std::min<std::size_t>(size - skip, wire::largest_request));
    const int n = static_cast<int>(datagram.size());

    // The receive buffer: the datagram, then bytes that must never be read.
    auto buff = buffer_of(wire::buff_size, '\x5a');
    std::memcpy(buff.get(), datagram.data(), datagram.size());

    check_count_reply(count < 0 ? -(count + 1) : count, "unused");
    check_arbitrary_error_text(datagram, count);
    // Shorter datagrams carry no request and are never cut.
    if (n < wire::smallest_request) return 0;

    auto file_name = buffer_of(wire::name_size, '\x5a');
    const char symbol = cut_request(buff.get(), n, file_name.get());
    require(symbol == datagram[static_cast<std::size_t>(n - 2)], "wrong symbol");
    const std::string_view head = datagram.substr(0, static_cast<std::size_t>(n - 3));
    const std::string_view name = head.substr(0, head.find('\0'));
    require(std::string_view(file_name.get()) == name, "wrong file name");

    if (wire::is_exit_word(file_name.get())) {
        auto reply = buffer_of(wire::buff_size, '\0');
        const int length = compose_exit_reply(reply.get());
        require(check_reply_shape(reply.get(), length) == "Exiting...\n", "wrong exit reply");
        return 0;
    }
    check_error_reply(name);
    return 0;
}
