// GoogleTest entry: one embedded interpreter for the whole run, since the
// native code hands interpreter objects (loggers, values) across.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    pybind11::scoped_interpreter interpreter;
    int rc = RUN_ALL_TESTS();
    return rc;
}
