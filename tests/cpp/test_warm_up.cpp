// The template's warm-up: its stand-ins are in place while it runs and gone
// when it ends, also when it ends in an exception.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "orv_core/core/host/memory.hpp"
#include "orv_core/core/state/state.hpp"
#include "orv_core/ml_service/warm_up.hpp"

namespace py = pybind11;
using namespace orv::core;

TEST(WarmUp, StandInsAreInPlaceOnlyWhileItRuns) {
    SharedState& shared = orv::core::shared();
    py::object q_ec = shared.q_ec, q_kt = shared.q_kt;
    MemoryReader before = memory_reader();
    memory_reader() = [] { return 7LL; };
    bool inside = false;
    py::dict scope;
    scope["look_inside"] = py::cpp_function([&] {
        inside = !shared.q_ec.is(q_ec) && shared.q_kt.is(shared.q_ec) && memory_reader()() == 1LL << 40;
        shared.q_ec.attr("put")(1);  // taken and ignored, as by a logger or a queue
        shared.q_ec.attr("warning")("w");
    });
    // The models are listed at the start of the warm-up; an interrupt there
    // goes through it.
    py::exec(R"(
class Models:
    def __iter__(self):
        look_inside()
        raise KeyboardInterrupt
server = type("Server", (), {"models_vh": Models()})()
)",
             scope);
    try {
        orv::ml_service::warm_up(scope["server"]);
        ADD_FAILURE() << "the interrupt did not go through";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_KeyboardInterrupt));
    }
    EXPECT_TRUE(inside);
    EXPECT_TRUE(shared.q_ec.is(q_ec));
    EXPECT_TRUE(shared.q_kt.is(q_kt));
    EXPECT_EQ(memory_reader()(), 7);
    memory_reader() = before;
}
