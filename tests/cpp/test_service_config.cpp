// The service's start-up files: the layout it creates, the installation
// identifier, the include file, and its two configuration files, orv.conf and
// qwaf.conf, as main reads them; the masking of credentials in logged URLs.
#include "service_fixture.hpp"

#include "orv/firewall_conf.hpp"
#include "orv/identity.hpp"
#include "orv/layout.hpp"
#include "orv/runtime.hpp"
#include "orv/service_conf.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/process.hpp"
#include "orv_core/core/text/digest.hpp"

using namespace orv::service;
using orv::core::str_of;

namespace {

struct RecordedRestarts {
    std::vector<std::vector<std::string>> commands;
    orv::core::ScopedCommandRunner runner{[this](const std::vector<std::string>& argv, orv::core::Discard) {
        commands.push_back(argv);
        return 0;
    }};
};

std::string no_such(const std::string& path) { return "[Errno 2] No such file or directory: '" + path + "'"; }

}  // namespace

using LayoutTest = ServiceFixture;

TEST_F(LayoutTest, EachEntryThatCannotBeCreatedRequestsARestartAndTheNextFollows) {
    namespace fs = std::filesystem;
    Layout l;
    l.conf_base_dir = (dir / "qwaf").string();  // without its directory conf
    fs::create_directory(l.conf_base_dir);
    derive_paths(l);
    RecordedRestarts restarts;
    create_missing(l, log);

    for (const auto& d : {l.models_dir, l.tmp_dir, l.req_tmp_dir, l.qaf_dir}) EXPECT_TRUE(fs::is_directory(d)) << d;
    for (const auto& f : {l.qaf_fname, l.qaf_log_fname, l.api_app_fname, l.api_schemas_fname, l.kt_fname})
        EXPECT_EQ(fs::file_size(f), 0u) << f;
    // the 8 directories and 11 files below conf: one fatal message and one
    // restart request each, in the order of the lists
    std::vector<std::string> want;
    for (const auto& d : {l.qwaf_global_dir, l.dyn_db_dir, l.orv_oa_dir, l.nginx_base_dir, l.nginx_ssl_dir,
                          l.nginx_ssl_dh_dir, l.nginx_ssl_crt_dir, l.nginx_ssl_key_dir})
        want.insert(want.end(), {"An error occurred while creating directory " + d + ": " + no_such(d),
                                 "Quelvar AI ORV will be restarted"});
    for (const auto& f : {l.oa_schemas_fname, l.dyn_cc_db, l.dyn_wl_db, l.dyn_bl_db, l.dyn_erl_db, l.dyn_settings_db,
                          l.dyn_oa_db, l.nginx_inc_file, l.nginx_file, l.nginx_vhost_file, l.nginx_upstream_file})
        want.insert(want.end(), {"An error occurred while creating file " + f + ": " + no_such(f),
                                 "Quelvar AI ORV will be restarted"});
    EXPECT_EQ(messages(), want);
    EXPECT_EQ(records()[0].first, "error");
    EXPECT_EQ(records()[1].first, "info");
    EXPECT_EQ(restarts.commands,
              std::vector<std::vector<std::string>>(19, std::vector<std::string>{"service", "orv_main", "restart"}));

    // the include file cannot be written either: its own message, one restart
    log.attr("records").attr("clear")();
    write_include_file(l, log);
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[0].rfind("An error occurred while creating file " + l.nginx_inc_file + ": ", 0), 0u);
    EXPECT_EQ(restarts.commands.size(), 20u);

    // once conf exists everything is created, the database directory too;
    // what exists keeps its content
    log.attr("records").attr("clear")();
    fs::create_directory(fs::path(l.conf_base_dir) / "conf");
    write("qwaf/ml/kt.json", "[{}]");
    create_missing(l, log);
    write_include_file(l, log);
    EXPECT_EQ(messages(), std::vector<std::string>{});
    EXPECT_EQ(fs::file_size(l.dyn_cc_db), 0u);
    EXPECT_EQ(fs::file_size(l.kt_fname), 4u);
    EXPECT_EQ(fs::file_size(l.nginx_inc_file), include_file_text(l).size());
}

TEST_F(LayoutTest, InstallationIdentifier) {
    EXPECT_EQ(installation_id(write("machine-id", ""), log), orv::core::md5_hex(""));
    EXPECT_EQ(installation_id(write("machine-id", "0123abcd\n"), log), orv::core::md5_hex("0123abcd\n"));
    EXPECT_TRUE(records().empty());
    std::string absent = (dir / "absent").string();
    EXPECT_EQ(installation_id(absent, log), "UUID-ERROR");
    EXPECT_EQ(messages(), std::vector<std::string>{"An error occurred while processing UUID: " + no_such(absent)});
}

namespace {

const std::vector<std::string> kPlainMessages = {"START", "Reading configuration", "Configuration check is complete"};

struct ConfCase {
    const char* text;
    const char* ml;
    const char* api;
    const char* mgmt;
    const char* error;  // the one error message's key, or nullptr
};

const ConfCase kConfCases[] = {
    {"", "127.0.0.1:5101", "127.0.0.1:5102", "127.0.0.1:5103", nullptr},
    {"[Main]\ntcp_socket = 10.0.0.1:6000\n", "127.0.0.1:5101", "127.0.0.1:5102", "127.0.0.1:5103", nullptr},
    {"[main]\nTCP_SOCKET = 10.0.0.1:6000\n", "10.0.0.1:6000", "127.0.0.1:5102", "127.0.0.1:5103", nullptr},
    {"[main]\ntcp_socket = 127.0.0.1:6000\norv_socket = 10.0.0.1:7000\n", "10.0.0.1:7000", "127.0.0.1:5102",
     "127.0.0.1:5103", nullptr},
    {"[main]\ntcp_socket = 127.0.0.1:6000\norv_socket = 10.0.0.1:x\n", "127.0.0.1:6000", "127.0.0.1:5102",
     "127.0.0.1:5103", "orv_socket"},
    {"[main]\napi_socket = 5102\n", "127.0.0.1:5101", "127.0.0.1:5102", "127.0.0.1:5103", nullptr},
    {"[main]\nmgmt_socket = :5200\n", "127.0.0.1:5101", "127.0.0.1:5102", ":5200", nullptr},
    {"[main]\ntcp_socket = 127.0.0.1:5101:9\n", "127.0.0.1:5101", "127.0.0.1:5102", "127.0.0.1:5103", nullptr},
    {"[main]\ntcp_socket = 127.0.0.1 : 5101\n", "127.0.0.1 :5101", "127.0.0.1:5102", "127.0.0.1:5103", nullptr},
    {"[main]\ntcp_socket = 127.0.0.1:5101 ; note\n", "127.0.0.1:5101", "127.0.0.1:5102", "127.0.0.1:5103",
     "tcp_socket"},
    {"[main]\napi_socket = [::1]:5102\n", "127.0.0.1:5101", "127.0.0.1:5102", "127.0.0.1:5103", "api_socket"},
    {"[main]\nmgmt_socket = 0.0.0.0:99999\n", "127.0.0.1:5101", "127.0.0.1:5102", "0.0.0.0:99999", nullptr},
};

}  // namespace

using ServiceConfTest = ServiceFixture;

TEST_F(ServiceConfTest, SocketSettingsAndTheirErrors) {
    for (const auto& c : kConfCases) {
        log.attr("records").attr("clear")();
        std::string file = write("orv.conf", c.text);
        auto conf = read_service_conf(file, log);
        ASSERT_TRUE(conf) << c.text;
        EXPECT_FALSE(conf->debug);
        EXPECT_EQ(conf->ml.text(), c.ml) << c.text;
        EXPECT_EQ(conf->api.text(), c.api) << c.text;
        EXPECT_EQ(conf->mgmt.text(), c.mgmt) << c.text;
        auto got = messages();
        if (!c.error) {
            EXPECT_EQ(got, kPlainMessages) << c.text;
        } else {
            ASSERT_EQ(got.size(), 4u) << c.text;
            std::string prefix = std::string("An error occurred while processing ") + c.error + " settings from " +
                                 file + ": ";
            EXPECT_EQ(got[2].rfind(prefix, 0), 0u) << got[2];
            EXPECT_EQ(records()[2].first, "error");
        }
    }
}

TEST_F(ServiceConfTest, MissingFileGivesDefaultsAndAnUnparsableOneEndsMain) {
    auto conf = read_service_conf((dir / "absent.conf").string(), log);
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->ml.text(), "127.0.0.1:5101");
    EXPECT_EQ(messages(), kPlainMessages);

    log.attr("records").attr("clear")();
    std::string twice = write("orv.conf", "[main]\ntcp_socket = a:1\ntcp_socket = b:2\n");
    EXPECT_FALSE(read_service_conf(twice, log));
    EXPECT_EQ(messages(), std::vector<std::string>{"No configuration file orv.conf found"});
}

TEST_F(ServiceConfTest, DebugWordsAndGeolocationSettings) {
    auto conf = read_service_conf(write("orv.conf", "[main]\ndebug = On\ngeo_host = geo.test\ngeo_token = t0k\n"), log);
    ASSERT_TRUE(conf);
    EXPECT_TRUE(conf->debug);
    EXPECT_EQ(orv::core::settings().geo_host, "geo.test");
    EXPECT_EQ(orv::core::settings().geo_token, "t0k");

    try {
        read_service_conf(write("orv.conf", "[main]\ndebug = enabled\n"), log);
        FAIL() << "a debug value that is not a boolean word must raise";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_ValueError));
    }
}

TEST_F(ServiceConfTest, InspectionTargetFollowsTheApiSocket) {
    set_inspection_target({py::str(""), py::int_(6102)});
    EXPECT_EQ(orv::core::settings().api_host, "127.0.0.1");
    EXPECT_EQ(orv::core::settings().api_port, 6102);
    set_inspection_target({py::str("10.1.1.1"), py::int_(70000)});  // no such port: left as it was
    EXPECT_EQ(orv::core::settings().api_host, "127.0.0.1");
    py::object huge = py::module_::import("builtins").attr("int")("1" + std::string(30, '0'));
    set_inspection_target({py::str("10.1.1.1"), huge});
    EXPECT_EQ(orv::core::settings().api_host, "127.0.0.1");
    set_inspection_target({py::str("10.1.1.1"), py::int_(6200)});
    EXPECT_EQ(orv::core::settings().api_host, "10.1.1.1");
}

namespace {

struct FwCase {
    const char* text;
    const char* api_uri;
    const char* sys_proxy;  // repr of the map
    const char* api_proxy;
    const char* key;
};

const FwCase kFwCases[] = {
    {"qwaf_api_conf host=10.0.0.5 sys_proxy=10.0.0.9:3128;\nqwaf_license_key abc;\n", "http://10.0.0.5/qw-api/",
     "{'http': 'http://10.0.0.9:3128', 'https': 'http://10.0.0.9:3128'}", "{}", "abc"},
    {"qwaf_api_conf host=https://h.test/base api_proxy=none;\n", "https://h.test/base/qw-api/", "{}",
     "{'http': None, 'https': None}", ""},
    {"qwaf_api_conf host=https://h.test/qw-api;\n", "https://h.test/qw-api", "{}", "{}", ""},
    {"qwaf_api_conf host=none;\n", "", "{}", "{}", ""},
    {"qwaf_api_conf\nqwaf_api_conf;\n", "", "{}", "{}", ""},
    // the directive lines of the second pass win over the tokens, whatever the order
    {"qwaf_sys_proxy https://p1.test:3128;\nqwaf_api_conf host=h.test sys_proxy=p2.test:1;\n", "http://h.test/qw-api/",
     "{'http': 'https://p1.test:3128', 'https': 'https://p1.test:3128'}", "{}", ""},
    {"qwaf_api_conf host=h.test api_proxy=p2.test:1;\nqwaf_api_proxy none;\n", "http://h.test/qw-api/", "{}",
     "{'http': 'http://p2.test:1', 'https': 'http://p2.test:1'}", ""},
    {"qwaf_api_proxy p3.test:8080;\n", "", "{}", "{'http': 'http://p3.test:8080', 'https': 'http://p3.test:8080'}", ""},
    // the key: the last matching line; a blank before ";" or a comment does not count
    {"qwaf_license_key first;\n  qwaf_license_key second;\n", "", "{}", "{}", "second"},
    {"qwaf_license_key k;v;\n", "", "{}", "{}", "k;v"},
    {"qwaf_license_key abc ;\n", "", "{}", "{}", ""},
    {"  # qwaf_license_key abc;\n#qwaf_api_conf host=h.test;\n", "", "{}", "{}", ""},
    {"qwaf_license_key none;\n", "", "{}", "{}", "none"},
    {"qwaf_license_key abc; # qwaf_sys_proxy p.test;\n", "", "{}", "{}", "abc"},
};

}  // namespace

using FirewallConfTest = ServiceFixture;

TEST_F(FirewallConfTest, DirectivesAndTheirPrecedence) {
    for (const auto& c : kFwCases) {
        FirewallConf conf;
        read_firewall_lines(read_lines(write("qwaf.conf", c.text)), conf, log);
        EXPECT_EQ(str_of(conf.api_uri), c.api_uri) << c.text;
        EXPECT_EQ(str_of(py::repr(conf.sys_proxy)), c.sys_proxy) << c.text;
        EXPECT_EQ(str_of(py::repr(conf.api_proxy)), c.api_proxy) << c.text;
        EXPECT_EQ(conf.key, c.key) << c.text;
    }
    EXPECT_TRUE(records().empty());
}

TEST_F(FirewallConfTest, ValuesStayAcrossReadings) {
    FirewallConf conf;
    read_firewall_lines(read_lines(write("qwaf.conf", "qwaf_api_conf host=h.test;\r\n")), conf, log);
    read_firewall_lines(read_lines(write("qwaf.conf", "qwaf_license_key abc;\n")), conf, log);
    EXPECT_EQ(str_of(conf.api_uri), "http://h.test/qw-api/");
    EXPECT_EQ(conf.key, "abc");
}
