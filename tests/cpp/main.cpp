// GoogleTest entry: one embedded interpreter for the whole run, since the
// native code hands interpreter objects (loggers, values) across. The event
// queue is a plain in-process queue here; the real one needs the manager.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "orv_core/core/state/state.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    pybind11::scoped_interpreter interpreter;
    orv::core::shared().q_ec = pybind11::module_::import("queue").attr("SimpleQueue")();
    int rc = RUN_ALL_TESTS();
    orv::core::shared().q_ec = pybind11::object();
    return rc;
}
