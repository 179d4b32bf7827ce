#include "entry_text.h"

#include <cstdarg>
#include <cstdio>

void log_line(entry_text& entry, const char* format, ...) {
    const std::size_t room = entry.text.size() - entry.length;
    std::va_list arguments;
    va_start(arguments, format);
    const int wanted = std::vsnprintf(entry.text.data() + entry.length, room, format, arguments);
    va_end(arguments);
    if (wanted < 0) return;
    // vsnprintf leaves its terminating zero inside room; a cut text keeps
    // what fitted before it.
    const auto written = static_cast<std::size_t>(wanted);
    entry.length += written < room ? written : room - 1;
}
