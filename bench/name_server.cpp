// A name server for the benchmarks: answers every reverse (PTR) query for an
// IPv4 address with a name made from the address, after a delay, until it
// is ended; then prints how many queries it had.
//
//   name_server ADDRESS DELAY_MS
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "fake_name_server.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ADDRESS DELAY_MS\n", argv[0]);
        return 2;
    }
    sigset_t endings;
    sigemptyset(&endings);
    sigaddset(&endings, SIGTERM);
    sigaddset(&endings, SIGINT);
    // Blocked before the serving thread starts, so that only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &endings, nullptr);
    blackbox::fake_name_server names(argv[1]);
    if (!names.listening()) {
        std::fprintf(stderr, "name_server: cannot listen on %s:53\n", argv[1]);
        return 1;
    }
    names.behave_by_default({blackbox::name_answer::name, std::chrono::milliseconds(std::atoi(argv[2]))});
    std::printf("listening\n");
    std::fflush(stdout);
    int ending = 0;
    sigwait(&endings, &ending);
    std::printf("queries=%d\n", names.queries());
    return 0;
}
