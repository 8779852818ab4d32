#pragma once
// The main program's steps outside the orv module: its bound names are the
// core functions of this binary, the core's settings are the test's for the
// test's length, and the logger records what it is given.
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
#include "orv_core/core/host/config_line.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"

namespace py = pybind11;

struct ServiceFixture : testing::Test {
    py::object log;
    orv::core::Settings saved_settings;
    std::filesystem::path dir;

    void SetUp() override {
        log = recording_log();
        py::object ns = py::module_::import("types").attr("SimpleNamespace");
        saved_settings = orv::core::settings();
        orv::core::Settings& s = orv::core::settings();
        s.wait_scale = 0;
        s.geo_host = "geo.example";
        s.geo_token = "";
        s.api_host = "127.0.0.1";
        s.api_port = 5102;
        s.conf_base_dir = "";
        s.log_dir = "";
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
        orv::core::settings() = saved_settings;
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
