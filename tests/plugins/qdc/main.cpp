#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    // A modest, reproducible event rate unless the caller chose one.
    setenv("KELVRA_SIM_RATE", "20000", 0);
    setenv("KELVRA_SIM_SEED", "4410", 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
