// Web-proxy detection from the user's setting, a PAC address, stand-in desktop
// commands and the environment; the address parser every source goes through.
#include "rulo-rpt/http/http_proxy_detect.h"
#include "rulo-rpt/http/proxy_address.h"
#include "rulo/errlog.h"

#include "tests/support/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::vector<std::string> g_lines;

// Sets an environment variable (nullopt: unsets it) for one scope.
struct env_guard {
    char const* name;
    std::optional<std::string> old;
    env_guard(char const* n, std::optional<std::string> const& value) : name(n) {
        if (char const* was = std::getenv(n)) old = was;
        set(value);
    }
    ~env_guard() { set(old); }
    void set(std::optional<std::string> const& v) { v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name); }
};

// A desktop command's stand-in: appends its name and [arguments] to "calls" and prints the file
// "<name>-<last path component of its last argument>" if any. Built-ins only: nothing else is in PATH.
char const stand_in_script[] = R"(#!/bin/sh
d=${0%/*}
printf '%s' "${0##*/}" >> "$d/calls"
for a; do printf ' [%s]' "$a" >> "$d/calls"; last=$a; done
echo >> "$d/calls"
f="$d/${0##*/}-${last##*/}"
if [ -f "$f" ]; then IFS= read -r v < "$f"; printf '%s\n' "$v"; fi
)";

TEST(http_proxy_detect, setting_text_and_default_port) {
    EXPECT_EQ(rulo::http_proxy_setting("p:1", "p:1"), "p:1");
    EXPECT_EQ(rulo::http_proxy_setting("p:1", "q"), "http=p:1;https=q");
    for (auto [in, out] :
         {std::pair{"", ""}, {"host", "host:8080"}, {"host:3128", "host:3128"}, {"[::1]", "[::1]"}})
        EXPECT_EQ(rulo::add_default_proxy_port(in), out) << in;
}

// A found proxy as "user:password@host:port" (the account when named), or why it was refused.
std::string shown(rulo::found_proxy const& p) {
    if (!p.refused.empty()) return "refused: " + p.refused;
    return p.has_account ? p.user + ":" + p.password + "@" + p.address : p.address;
}

TEST(http_proxy_detect, address_as_people_write_it) {
    // What each text reads as: "user|password|" for an account, then host:port; or the refusal.
    std::string const port = rulo::address_error_text(rulo::address_error::bad_port),
                      host = rulo::address_error_text(rulo::address_error::empty_host),
                      name = rulo::address_error_text(rulo::address_error::bad_host);
    // clang-format off
    std::vector<std::pair<std::string, std::string>> const rows = {
        {"proxy.lan", "proxy.lan:8080"}, {"http://proxy.lan:3128/", "proxy.lan:3128"},
        {"  HTTP://proxy.lan:3128//\n", "proxy.lan:3128"}, {"bob@p", "bob||p:8080"}, {"@p:2", "p:2"},
        {"http://bob:s%40c%3Ar%2Bt@proxy.lan:3128/", "bob|s@c:r+t|proxy.lan:3128"},
        {"b%20b:p@ss@ p:1", "b b|p@ss|p:1"}, // an "@" as written belongs to the password
        {"p:65535", "p:65535"}, {"p:0", port}, {"p:65536", port}, {"p:abc", port}, {"p:", port},
        {"p:+80", port}, {"u:pw@p:99999", port}, {"http://u:pw@:3128", host}, {"  ", host},
        {std::string("  http:// \0", 11), name}, {"pro xy:1", name}, {"u@p\x7f", name}, {"p\t:1", name},
        {std::string(rulo::max_address_text + 1, 'a'), rulo::address_error_text(rulo::address_error::too_long)},
    };
    // clang-format on
    for (auto const& [text, read] : rows) {
        rulo::proxy_address a;
        rulo::address_error const e = rulo::parse_proxy_address(text, 8080, a);
        std::string const account = a.has_account ? a.user + "|" + a.password + "|" : "";
        EXPECT_EQ(e == rulo::address_error::none ? account + a.host_port() : rulo::address_error_text(e),
                  read)
            << text;
    }
}

TEST(http_proxy_detect, sources_in_order) {
    struct row {
        char const* name;
        std::map<std::string, std::string> answers; // stand-in file -> its one line
        std::optional<std::string> env;
        std::string setting, pac, http, https; // as shown()
        bool from_system;
        size_t commands;              // how many stand-in commands ran
        std::vector<std::string> log; // lines that must appear, after "AutoTransport: "
        std::optional<std::string> lower_env = std::nullopt; // http_proxy
    };
    std::string const g = "gconftool-2-", k = "kreadconfig-";
    std::vector<std::string> const commands = {
        "gconftool-2 [--get] [/system/http_proxy/host]",
        "gconftool-2 [--get] [/system/http_proxy/port]",
        "gconftool-2 [--get] [/system/proxy/secure_host]",
        "gconftool-2 [--get] [/system/proxy/secure_port]",
        "kreadconfig [--file] [kioslaverc] [--group] [Proxy Settings] [--key] [httpProxy]",
        "kreadconfig [--file] [kioslaverc] [--group] [Proxy Settings] [--key] [httpsProxy]",
    };
    std::string const refused =
        "refused: web proxy from HTTP_PROXY: the port is not a number from 1 to 65535";
    // clang-format off
    std::vector<row> const rows = {
        {"nothing anywhere; empty HTTP_PROXY counts as unset", {}, "", "", "", "", "", false, 6, {}},
        {"custom bare host", {{g + "host", "g"}}, "e", "proxy.lan", "", "proxy.lan:8080", "proxy.lan:8080", false, 0,
         {"custom HTTP proxy [proxy.lan]", "HTTP proxy: proxy.lan:8080", "HTTPS proxy: proxy.lan:8080"}},
        {"custom items, unknown key ignored", {}, {}, "ftp=f;http=h;https=s:1", "", "h:8080", "s:1", false, 0, {}},
        {"custom item with an empty value", {}, {}, "http=;https=s", "", "s:8080", "s:8080", false, 0, {}},
        {"GNOME HTTP only, before HTTP_PROXY", {{g + "host", "g.lan"}, {g + "port", "3128"}}, "e.lan", "", "",
         "g.lan:3128", "g.lan:3128", true, 4,
         {"HTTP proxy found in GNOME system settings: g.lan:3128", "Resolving HTTP proxy setting: [http=g.lan:3128]"}},
        {"GNOME secure host only serves both", {{g + "secure_host", "s.lan"}, {g + "secure_port", "443"}}, {}, "", "",
         "s.lan:443", "s.lan:443", true, 4, {"HTTPS proxy found in GNOME system settings: s.lan:443"}},
        {"GNOME both, HTTP without port", {{g + "host", "g"}, {g + "secure_host", "s"}, {g + "secure_port", "8443"}},
         {}, "", "", "g:8080", "s:8443", true, 4, {"Resolving HTTP proxy setting: [http=g;https=s:8443]"}},
        {"KDE values with http://", {{k + "httpProxy", "http://k.lan:3128"}, {k + "httpsProxy", "http://k2.lan"}},
         "e", "", "", "k.lan:3128", "k2.lan:8080", true, 6, {"HTTP proxy found in KDE system settings: k.lan:3128"}},
        {"HTTP_PROXY with http://", {}, "http://e.lan", "", "", "e.lan:8080", "e.lan:8080", true, 6,
         {"HTTPS proxy found through environment variable: e.lan"}},
        {"HTTP_PROXY with user-info: the account apart, masked in the log", {}, " http://bob:secret@e.lan:3128/ ", "",
         "", "bob:secret@e.lan:3128", "bob:secret@e.lan:3128", true, 6,
         {"HTTP proxy found through environment variable: ***@e.lan:3128/",
          "Resolving HTTP proxy setting: [http=***@e.lan:3128/;https=***@e.lan:3128/]", "HTTPS proxy: e.lan:3128"}},
        {"lower-case http_proxy before HTTP_PROXY", {}, "http://e.lan:1", "", "", "bob:pw@l.lan:3128",
         "bob:pw@l.lan:3128", true, 6, {"HTTP proxy found through environment variable: ***@l.lan:3128"},
         "http://bob:pw@l.lan:3128"},
        {"port out of range: refused by name", {}, "http://bob:pw@e.lan:99999", "", "", refused, refused, true, 6, {}},
        {"custom user-info with \"@\" in the password", {}, {}, "http=http://bob:se@c:ret@p:1", "",
         "bob:se@c:ret@p:1", "bob:se@c:ret@p:1", false, 0, {"custom HTTP proxy [http=http://***@p:1]"}},
        {"HTTP_PROXY password holding \";\"", {}, "http://bob:pa;ss@proxy:3128", "", "",
         "bob:pa;ss@proxy:3128", "bob:pa;ss@proxy:3128", true, 6,
         {"HTTP proxy found through environment variable: ***@proxy:3128",
          "Resolving HTTP proxy setting: [http=***@proxy:3128;https=***@proxy:3128]"}},
        {"custom items, password holding \";\"", {}, {}, "http=http://bob:pa;ss@p:1;https=s", "",
         "bob:pa;ss@p:1", "s:8080", false, 0, {"custom HTTP proxy [http=http://***@p:1;https=s]"}},
        {"KDE password holding \"http://\" and \"=\"", {{k + "httpProxy", "http://bob:x=http://y@k.lan:3128"}}, {},
         "", "", "bob:x=http://y@k.lan:3128", "bob:x=http://y@k.lan:3128", true, 6,
         {"HTTP proxy found in KDE system settings: ***@k.lan:3128"}},
        {"PAC only: no command", {{g + "host", "g"}}, "e", "", "http://wpad/proxy.pac", "", "", false, 0,
         {"custom PAC [http://wpad/proxy.pac]"}},
        {"setting and PAC", {{g + "host", "g"}}, "e", "h", "http://wpad/p.pac", "h:8080", "h:8080", false, 0, {}},
    };
    // clang-format on
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        test_support::scratch_dir dir; // the stand-ins, alone in PATH
        for (char const* name : {"gconftool-2", "kreadconfig"}) {
            test_support::write_file(dir.file(name), stand_in_script);
            ::chmod(dir.file(name).c_str(), 0755);
        }
        for (auto const& [file, value] : r.answers) test_support::write_file(dir.file(file), value + "\n");
        test_support::write_file(dir.file("calls"), "");
        env_guard path("PATH", dir.file("."));
        env_guard proxy("HTTP_PROXY", r.env);
        env_guard lower("http_proxy", r.lower_env);
        g_lines.clear();
        rulo::errlog::set_logline_callback_all([](char const* line) { g_lines.push_back(line); });
        bool from_system = true;
        rulo::found_proxy http, https;
        http.address = https.address = "stale";
        std::string pac = "stale";
        rulo::http_proxy_detect(from_system, http, https, pac, "relay.example:443", r.setting, r.pac);
        rulo::errlog::set_logline_callback_all(nullptr);
        EXPECT_EQ(shown(http), r.http);
        EXPECT_EQ(shown(https), r.https);
        EXPECT_EQ(pac, r.pac);
        EXPECT_EQ(from_system, r.from_system);
        std::string calls; // the first r.commands of them, in this order
        for (size_t i = 0; i < r.commands; ++i) calls += commands[i] + "\n";
        EXPECT_EQ(test_support::read_file(dir.file("calls")), calls);
        for (std::string const& want : r.log)
            EXPECT_NE(std::find(g_lines.begin(), g_lines.end(), "AutoTransport: " + want), g_lines.end())
                << want;
        for (std::string const& line : g_lines)
            EXPECT_EQ(line.find("bob"), std::string::npos) << line; // every user-info here is bob's
    }
}

} // namespace
