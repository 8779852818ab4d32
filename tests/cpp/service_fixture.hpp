#pragma once
// The main program's steps outside the orv module: its bound names are the
// core functions of this binary, orv_core.settings is a namespace of the
// test's, and the logger records what it is given.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "orv/runtime.hpp"
#include "recording_log.hpp"
#include "orv_core/core/config_line.hpp"
#include "orv_core/core/log.hpp"

namespace py = pybind11;

struct ServiceFixture : testing::Test {
    py::object log, settings, saved_module;
    std::filesystem::path dir;

    void SetUp() override {
        log = recording_log();
        py::object ns = py::module_::import("types").attr("SimpleNamespace");
        settings = ns(py::arg("wait_scale") = 0.0, py::arg("geo_host") = "geo.example",
                      py::arg("geo_token") = "", py::arg("api_host") = "127.0.0.1", py::arg("api_port") = 5102,
                      py::arg("conf_base_dir") = "", py::arg("log_dir") = "");
        py::dict modules = py::module_::import("sys").attr("modules");
        saved_module = modules.attr("get")("orv_core");
        modules["orv_core"] = ns(py::arg("settings") = settings);
        orv::service::set_bound_names(ns(
            py::arg("log_processing") = py::cpp_function(&orv::core::log_processing),
            py::arg("get_api_and_proxy") = py::cpp_function(&orv::core::get_api_and_proxy),
            py::arg("add_url_schema") = py::cpp_function(
                py::overload_cast<py::handle, py::handle>(&orv::core::add_url_schema))));
        dir = std::filesystem::temp_directory_path() /
              ("orv-service-test-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        py::dict modules = py::module_::import("sys").attr("modules");
        if (saved_module.is_none())
            modules.attr("pop")("orv_core", py::none());
        else
            modules["orv_core"] = saved_module;
        orv::service::set_bound_names(py::none());
        std::filesystem::remove_all(dir);
    }

    std::vector<std::pair<std::string, std::string>> records() { return recorded(log); }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (auto& r : records()) out.push_back(r.second);
        return out;
    }
    std::string write(const std::string& name, const std::string& text) {
        auto path = dir / name;
        std::filesystem::create_directories(path.parent_path());
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return path.string();
    }
};
