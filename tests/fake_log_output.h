// Standard output of the tests' own for the log's writer: it keeps what is
// written, and can fail a write part way or hold every write, on cue.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fake_log_output {

// Forgets what was written and every cue.
void reset();
// The next write takes at most bytes of what it is given, then fails; each
// call cues one more such write, in turn.
void fail_next_write_after(std::size_t bytes);
// Writes wait while held.
void hold_writes(bool held);
// Everything written so far.
std::string written();
// What platform::log_room says from now on (unknown_log_room after reset).
void set_room(std::size_t bytes);
// What platform::log_room_known says from now on (true until told).
void set_room_known(bool known);
// How many times platform::log_room was asked since the last reset.
std::size_t room_questions();
// The length of each write so far.
std::vector<std::size_t> write_lengths();

}  // namespace fake_log_output
