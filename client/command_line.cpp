/*
 * Turns argv into a settings value, or into one error text for the caller to print. A first scan
 * looks only for help and version requests; otherwise a single pass applies options to the
 * defaults in settings and collects everything else as operands. What the operands mean is decided
 * after that pass, because --stop may stand before or after them. Both forms end in decode_char,
 * except a --stop without CHAR, which keeps the default symbol.
 */
#include "command_line.h"

#include "port_text.h"
#include "wire.h"

#include <charconv>
#include <vector>

namespace client {

namespace {

// Returns 0 to 15, or -1 for any other character, which decode_char must test before it combines
// two digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes retries only on success. Reading into an unsigned makes from_chars refuse a minus sign;
// empty text and overflow come back as an error status, and the end check refuses trailing text
// such as "3x".
bool parse_retries(std::string_view text, int& retries) {
    unsigned value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc{} || end != text.data() + text.size() || value > 100) return false;
    retries = static_cast<int>(value);
    return true;
}

// Seconds in plain decimal, a fraction allowed ("2", "0.25", ".5", "3."),
// from 1 ms to one hour; a fraction finer than a millisecond rounds up. No
// sign, exponent, hexadecimal or words such as "inf": what the help shows is
// all there is.
bool parse_timeout(std::string_view text, std::chrono::milliseconds& timeout) {
    // Whole milliseconds in integers, so no binary rounding creeps in at the limits.
    constexpr long long longest = 3600LL * 1000;
    long long milliseconds = 0;
    int digits = 0;
    int fraction_digits = -1;  // -1 until the decimal point
    bool finer_than_a_millisecond = false;
    for (const char c : text) {
        if (c == '.' && fraction_digits < 0) {
            fraction_digits = 0;
            continue;
        }
        if (c < '0' || c > '9') return false;
        ++digits;
        if (fraction_digits < 0) {
            // Each digit shifts the earlier ones: "25" gives 2000, then 2000 * 10 + 5000 = 25000.
            // Checking the limit at every digit also keeps a very long number from overflowing.
            milliseconds = milliseconds * 10 + (c - '0') * 1000;
            if (milliseconds > longest) return false;
        } else if (++fraction_digits <= 3) {
            // Tenths, hundredths and thousandths of a second in milliseconds: "0.25" adds 200 and
            // then 50.
            static constexpr int place[] = {100, 10, 1};
            milliseconds += (c - '0') * place[fraction_digits - 1];
        } else if (c != '0') {
            finer_than_a_millisecond = true;
        }
    }
    // No digits, or less than the shortest timeout.
    if (digits == 0 || milliseconds == 0) return false;
    // "0.0015" has reached 1 here and becomes 2. "0.0005" was already refused as zero, so rounding
    // up never lifts a value to the minimum.
    if (finer_than_a_millisecond) ++milliseconds;
    // Needed again because the fraction and the rounding come after the check on whole seconds:
    // "3600.0001" becomes 3600001 and is refused.
    if (milliseconds > longest) return false;
    timeout = std::chrono::milliseconds(milliseconds);
    return true;
}

// --help or -h anywhere before "--" wins over everything, --version over
// everything else: asking for help never gives a usage error.
std::optional<action> asked_for_help_or_version(int argc, char** argv) {
    // Remembered, not returned at once, since a later --help still has to win.
    bool version = false;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--") break;
        if (argument == "--help" || argument == "-h") return action::show_help;
        if (argument == "--version") version = true;
    }
    if (version) return action::show_version;
    return std::nullopt;
}

}  // namespace

// A lone backslash has size 1 and so stands for itself. A character that UTF-8 encodes in several
// bytes is refused.
std::optional<char> decode_char(std::string_view text) {
    if (text.size() == 1) return text[0];
    if (text.size() == 2 && text[0] == '\\') {
        switch (text[1]) {
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            // A present optional holding a zero byte, which callers must tell apart from nullopt.
            case '0': return '\0';
            case '\\': return '\\';
            default: return std::nullopt;
        }
    }
    if (text.size() == 4 && text[0] == '\\' && (text[1] == 'x' || text[1] == 'X')) {
        const int high = hex_digit(text[2]);
        const int low = hex_digit(text[3]);
        if (high < 0 || low < 0) return std::nullopt;
        // "\x41" gives 4 * 16 + 1 = 65, the letter A in ASCII. Values run up to 255, hence the
        // step through unsigned char.
        return static_cast<char>(static_cast<unsigned char>(high * 16 + low));
    }
    return std::nullopt;
}

// Stops at the first mistake and then returns no settings, even if some options were already
// applied. A repeated option overwrites the earlier one.
std::optional<settings> parse_command_line(int argc, char** argv, std::string& error) {
    settings result;
    bool stop = false;
    // Views into argv, not copies; the file name is copied into result before returning.
    std::vector<std::string_view> operands;

    if (const std::optional<action> shown = asked_for_help_or_version(argc, argv)) {
        result.what = *shown;
        return result;
    }

    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--") {
            // Takes the rest unexamined, so a FILE that begins with a dash can be named after
            // "--".
            for (++index; index < argc; ++index) operands.emplace_back(argv[index]);
            break;
        }
        if (argument == "--stop") {
            stop = true;
            continue;
        }
        if (argument.size() < 2 || argument[0] != '-' || argument[1] != '-') {
            // A lone "-" or anything not starting with "--" is an operand, so
            // CHAR may be "-".
            if (argument.size() > 1 && argument[0] == '-') {
                error = "unknown option '" + std::string(argument) + "'";
                return std::nullopt;
            }
            operands.push_back(argument);
            continue;
        }

        // Options with a value: "--name VALUE" or "--name=VALUE".
        std::string_view name = argument;
        std::string value;
        bool have_value = false;
        // Splits at the first '=', so the value may itself contain one. have_value keeps "--host="
        // an empty value instead of letting it swallow the next argument.
        if (const auto equals = argument.find('='); equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = std::string(argument.substr(equals + 1));
            have_value = true;
        }
        if (name != "--host" && name != "--port" && name != "--timeout" && name != "--retries") {
            error = "unknown option '" + std::string(name) + "'";
            return std::nullopt;
        }
        if (!have_value) {
            if (index + 1 >= argc) {
                error = "option '" + std::string(name) + "' needs a value";
                return std::nullopt;
            }
            // The next argument is taken whatever it looks like, even when it starts with a dash.
            value = argv[++index];
        }
        if (name == "--host") {
            if (value.empty()) {
                error = "the host is empty";
                return std::nullopt;
            }
            result.host = value;
        } else if (name == "--port") {
            const std::optional<std::uint16_t> port = wire::parse_port(value);
            if (!port) {
                error = "the port '" + value + "' is not a number from 1 to 65535";
                return std::nullopt;
            }
            result.port = *port;
        } else if (name == "--timeout") {
            if (!parse_timeout(value, result.timeout)) {
                error = "the timeout '" + value +
                        "' is not a number of seconds from 0.001 to 3600";
                return std::nullopt;
            }
        } else if (!parse_retries(value, result.retries)) {
            error = "the number of retries '" + value + "' is not a number from 0 to 100";
            return std::nullopt;
        }
    }

    // Set by either branch below, then checked and decoded in one place.
    std::string_view char_text;
    if (stop) {
        if (operands.size() > 1) {
            error = "--stop takes at most one CHAR";
            return std::nullopt;
        }
        result.what = action::stop_server;
        // The stop command travels in the request's name field, so both kinds of request share one
        // layout.
        result.file_name = wire::exit_words[0];
        if (operands.empty()) return result;
        char_text = operands[0];
    } else {
        if (operands.size() != 2) {
            error = operands.size() < 2 ? "FILE and CHAR are both needed"
                                        : "too many operands; FILE and CHAR only";
            return std::nullopt;
        }
        if (operands[0].empty()) {
            error = "FILE is empty; name a file on the server";
            return std::nullopt;
        }
        if (operands[0].size() > max_file_name) {
            error = "FILE is " + std::to_string(operands[0].size()) +
                    " bytes long; a request holds at most " + std::to_string(max_file_name);
            return std::nullopt;
        }
        // Sent as a plain name, such a word would stop the server instead of counting.
        if (wire::is_exit_word(operands[0])) {
            error = "the server reads the name '" + std::string(operands[0]) +
                    "' as its stop command; ask for './" + std::string(operands[0]) +
                    "' to count in that file, or use --stop to stop the server";
            return std::nullopt;
        }
        result.file_name = std::string(operands[0]);
        char_text = operands[1];
    }

    // decode_char would refuse empty text too; testing it first gives a clearer message.
    if (char_text.empty()) {
        error = "CHAR is empty; give one character or an escape such as \\n or \\x41";
        return std::nullopt;
    }
    const std::optional<char> symbol = decode_char(char_text);
    // Tests whether a byte is present, not its value, so "\0" passes.
    if (!symbol) {
        error = "CHAR '" + std::string(char_text) +
                "' is not one byte nor an escape (\\n \\r \\t \\0 \\\\ \\xHH)";
        return std::nullopt;
    }
    result.symbol = *symbol;
    return result;
}

}  // namespace client
