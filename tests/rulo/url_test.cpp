// URLs, URL (percent) coding and CGI parameter lists.
#include "rulo/url.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace {

using params = std::map<std::string, std::string>;

// urlencode keeps letters, digits, "_" and turns a space into "+", and writes every other byte
// shown as lowercase %xx. percentencode does the same except that a space becomes %20.
TEST(url_coding, encoders_and_decoders) {
    using row = std::array<std::string, 3>; // in, URL coded, percent coded
    std::vector<row> const encoded = {
        {"a b&c", "a+b%26c", "a%20b%26c"},
        {"Zaz09_ -.~/+%\xc3\xff", "Zaz09_+%2d%2e%7e%2f%2b%25%c3%ff", "Zaz09_%20%2d%2e%7e%2f%2b%25%c3%ff"},
        {std::string("\0x", 2), "%00x", "%00x"}};
    for (auto const& [in, url, percent] : encoded)
        EXPECT_EQ(rulo::urlencode(in) + " " + rulo::percentencode(in), url + " " + percent) << in;
    // A "%" not followed by two hex digits stays as typed.
    std::vector<row> const decoded = {
        {"%4A+x%4", "J x%4", "J+x%4"},  {"%zz", "%zz", "%zz"},
        {"ab%", "ab%", "ab%"},          {"%%41x", "%Ax", "%Ax"},
        {"50%off", "50%off", "50%off"}, {"a+b%2B%c3%A9", "a b+\xc3\xa9", "a+b+\xc3\xa9"},
    };
    // urldecode turns "+" into a space, and percentdecode leaves it alone. In "%%41x" the first
    // "%" has no two hex digits after it and stays, then %41 decodes to "A", which gives "%Ax".
    for (auto const& [in, url, percent] : decoded)
        EXPECT_EQ(rulo::urldecode(in) + " " + rulo::percentdecode(in), url + " " + percent) << in;
    // Every byte value survives both codings, also past the decoder's inline store.
    std::string all;
    // 1280 bytes, each of the 256 byte values five times, run through each coding and back.
    for (int i = 0; i < 5 * 256; ++i) all += char(i);
    EXPECT_EQ(rulo::urldecode(rulo::urlencode(all)), all);
    EXPECT_EQ(rulo::percentdecode(rulo::percentencode(all)), all);
}

TEST(url_cgi, parse_and_get_params) {
    // A repeated key keeps its last value, and a value keeps every "=" after the first. A piece
    // with no "=" gets an empty value, and empty keys and empty pieces are dropped. Keys and
    // values are decoded.
    std::vector<std::pair<std::string, params>> const rows = {{"k=v+w&e", {{"k", "v w"}, {"e", ""}}},
                                                              {"a=1&a=2", {{"a", "2"}}},
                                                              {"a=b=c", {{"a", "b=c"}}},
                                                              {"=x&&b=&c%3D=%26", {{"b", ""}, {"c=", "&"}}}};
    for (auto const& [text, map] : rows) EXPECT_EQ(rulo::cgi_parse_param(text, '&', '='), map) << text;
    // Any pair of separators works, and the value still splits only at the first key separator.
    EXPECT_EQ(rulo::cgi_parse_param("a:1;b:2:3", ';', ':'), (params{{"a", "1"}, {"b", "2:3"}}));
    // The output follows the map's key order, drops the empty key and URL-codes keys and values
    // with lowercase hex.
    EXPECT_EQ(rulo::cgi_get_param({{"k", "v w"}, {"e", ""}, {"", "dropped"}, {"a&b", "="}}),
              "a%26b=%3d&e=&k=v+w");
    params odd = {{"x y", "1&2=3"}, {"\xc3\xa9", "+"}};
    EXPECT_EQ(rulo::cgi_parse_param(rulo::cgi_get_param(odd), '&', '='), odd);
}

// The parsed fields as "scheme|host|port|path|query|fragment|relative".
std::string fields(rulo::url const& u) {
    // A port that was not given reads 0, and the query is written back through cgi_get_param, so
    // its keys come out sorted.
    return u.scheme + "|" + u.host + "|" + std::to_string(u.port) + "|" + u.path + "|" +
           rulo::cgi_get_param(u.cgi) + "|" + u.fragment + "|" + (u.relative() ? "relative" : "absolute");
}

// Callers that want one part pass null for the others.
TEST(url_cgi, path_param_skips_null_outputs) {
    std::string path, query, fragment;
    // The path has "//" folded to "/" and is decoded, and the fragment is decoded too ("%21"
    // becomes "!"). The query stays raw.
    rulo::cgi_parse_path_param("/a//b%20c?x=1#f%21", &path, nullptr, nullptr);
    EXPECT_EQ(path, "/a/b c");
    rulo::cgi_parse_path_param("/a//b%20c?x=1#f%21", nullptr, &query, nullptr);
    EXPECT_EQ(query, "x=1");
    rulo::cgi_parse_path_param("/a//b%20c?x=1#f%21", nullptr, nullptr, &fragment);
    EXPECT_EQ(fragment, "f!");
    // Parts that are absent come back as empty strings.
    rulo::cgi_parse_path_param("/p", &path, &query, &fragment);
    EXPECT_EQ(path + "|" + query + "|" + fragment, "/p||");
}

TEST(url_parse, fields_written_and_read_back) {
    std::vector<std::array<std::string, 3>> const rows = {
        // text, fields, written
        {"web://h:8080/a%20b//c?k=v+w&e#top", "web|h|8080|/a b/c|e=&k=v+w|top|absolute",
         "web://h:8080/a%20b/c?e=&k=v+w#top"},
        {"files/x", "||0|files/x|||relative", "files/x"},
        {"a.b://h/p", "||0|a.b:/h/p|||relative", "a.b%3a/h/p"}, // "." cannot be in a scheme
        {"://x", "||0|:/x|||relative", "%3a/x"},                // an empty scheme is none
        {"http://h:x/", "http|h|0|/|||absolute", "http://h/"},
        {"http://h?q=1", "http|h?q=1|0||||absolute", "http://h?q=1"}, // the host runs to "/"
        {"/a%2Bb+c?a=1#f%23", "||0|/a+b+c|a=1|f#|relative", "/a%2bb%2bc?a=1#f%23"},
    };
    // Parsing the written form again must give the same text, so writing and parsing agree.
    for (auto const& [text, parsed, written] : rows) {
        rulo::url u(text);
        EXPECT_EQ(fields(u), parsed) << text;
        EXPECT_EQ(u.as_string(), written) << text;
        EXPECT_EQ(rulo::url(written).as_string(), written) << text;
    }
    rulo::url u("http://h");
    u.path = "p q";
    // A path set without a leading "/" gets one when written.
    EXPECT_EQ(u.as_string(), "http://h/p%20q"); // a path gets its leading "/"
    u.host.clear();
    u.port = 81;
    EXPECT_EQ(u.as_string(), "http:///p%20q"); // no host, so no port
    // A pair with an empty value removes that key ("a", and "zz", which was never there), and
    // other pairs are added. The result is written in key order.
    EXPECT_EQ(rulo::url::add_cgi(rulo::url("http://h/x?a=1&b=2"), {{"a", ""}, {"c", "3 4"}, {"zz", ""}})
                  .as_string(),
              "http://h/x?b=2&c=3+4");
}

} // namespace
