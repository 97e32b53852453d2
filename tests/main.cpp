// The test binary's entry: the suite, or, when the harness runs it so, the
// child's half of starting one of its children (harness/start_in_child.hpp).

#include "harness/start_in_child.hpp"

#include <cstring>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], startInChildOption) == 0)
        startInChild(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
