// Replies go out: each as soon as its count is known and its sender's
// earlier replies have gone, many per system call.
#include <array>
#include <cstdint>
#include <span>

#include "server.h"

namespace {

// A reply sent (or one whose send failed, sent -1) goes into the figures.
void count_reply(server_figures& figures, const request& r, int sent, std::uint64_t sent_us) {
    if (sent < 0) return;
    ++figures.answered;
    if (!r.exit_command && r.count < 0) ++figures.answered_with_error;
    add_reply_time(figures.times, sent_us - r.arrived_us);
}

// The reply's turn is over: the exit command's marks the end, any other's
// leaves one user fewer on-line; its entry comes next, with its sender's
// name if that has come meanwhile.
void reply_over(serving_loop& s, std::uint32_t index, std::uint64_t now_ms) {
    request& r = s.table.requests[index];
    if (!r.host_fixed) fix_host(s, index, now_ms, false);
    if (r.exit_command) {
        s.exit_replied = true;
        s.exit_replied_ms = now_ms;
    } else {
        r.users_after_reply = s.shared->users_online.fetch_sub(1, std::memory_order_relaxed) - 1;
    }
    settle_reply(s.table, index);
}

// Passes over the turn of a request given up, or of a reply given up
// unsent; returns false when the reply is to be sent.
bool passed_over(serving_loop& s, std::uint32_t index, bool give_up_unsent, std::uint64_t now_ms) {
    const request& r = s.table.requests[index];
    if (r.given_up) {
        ++(r.share_held ? s.figures.given_up_shared : s.figures.given_up_stalled);
    } else if (give_up_unsent) {
        s.table.slots[index].sent = platform::send_would_block;
        ++s.figures.given_up_unsent;
    } else {
        return false;
    }
    reply_over(s, index, now_ms);
    return true;
}

}  // namespace

void close_the_socket(serving_loop& s) {
    if (s.udp_socket == platform::invalid_socket) return;
    platform::close_socket(s.udp_socket);
    s.udp_socket = platform::invalid_socket;
}

// Each reply ready goes into the send with its sender's next ones whose
// counts are known, in their order: a client with many requests in flight
// has them answered in one call. A send buffer with no room keeps the
// replies in the table until the socket has room (room); once it has taken
// none for stall_ms, the replies ready are given up, each logged as not
// sent.
void send_ready_replies(serving_loop& s, std::uint64_t now_ms, bool room) {
    if (s.send_blocked && !room && now_ms < s.send_blocked_ms + stall_ms) return;
    const bool give_up_unsent = s.send_blocked && !room;
    for (;;) {
        std::array<platform::datagram_slot, send_batch>& batch = s.outgoing;
        std::array<std::uint32_t, send_batch> of;
        std::size_t count = 0;
        bool passed = false;
        std::uint32_t next = no_request;
        while (count < send_batch && (next = take_ready_reply(s.table)) != no_request) {
            for (; next != no_request && count < send_batch; next = sender_next_counted(s.table, next)) {
                // Gone as far as its sender's order goes: the sender's next
                // may follow in the same send.
                mark_reply_going(s.table, next);
                if (passed_over(s, next, give_up_unsent, now_ms)) {
                    passed = true;
                    continue;
                }
                platform::datagram_slot& reply = batch[count];
                reply.from = s.table.slots[next].from;
                reply.data = s.replies[count].bytes;
                reply.reply_length = compose_reply_to(s.table.requests[next], reply.data);
                of[count++] = next;
            }
        }
        const std::size_t done =
            count > 0 ? platform::send_replies(s.udp_socket, std::span(batch).first(count)) : 0;
        // The send buffer had no room: these wait in the table, in order,
        // for the socket to take them.
        for (std::size_t i = done; i < count; ++i) mark_reply_back(s.table, of[i]);
        const std::uint64_t sent_us = done > 0 ? platform::monotonic_microseconds() : 0;
        for (std::size_t i = 0; i < done; ++i) {
            s.table.slots[of[i]].sent = batch[i].sent;
            count_reply(s.figures, s.table.requests[of[i]], batch[i].sent, sent_us);
            reply_over(s, of[i], s.table.requests[of[i]].exit_command ? platform::monotonic_milliseconds() : now_ms);
        }
        if (done < count) {
            if (!s.send_blocked || done > 0) s.send_blocked_ms = now_ms;
            s.send_blocked = true;
        } else if (count > 0) {
            s.send_blocked = false;
        }
        // Nothing is received or sent after the exit command's reply: the
        // port is let go at once, so that a new server binds it while this
        // one writes its log, or waits for a read that never returns.
        if (s.exit_replied) {
            close_the_socket(s);
            s.send_blocked = false;
        }
        // A reply sent may have been the turn another of its sender waited for.
        if ((done == 0 && !passed) || s.send_blocked) break;
    }
    // Those given up, the next replies try the socket afresh.
    if (give_up_unsent) s.send_blocked = false;
}
