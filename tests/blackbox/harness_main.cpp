// The main of every GoogleTest program that talks to a built program over
// UDP: the process enters its private network namespace before any test
// runs, while it is still one thread; tests check in_private_network().
#include <gtest/gtest.h>

#include "harness.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    blackbox::enter_private_network();
    return RUN_ALL_TESTS();
}
