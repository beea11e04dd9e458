// Launches that go wrong on the way, each a launcher run as its own process:
// slots given up by failed attempts leave the library path, the launcher reads
// the file that is running (not what its path names meanwhile), running short
// of memory ends in the one error line, a start without any argument works, a
// full disk stops the launch at once and leaves nothing, and a kill or logout
// reaches the program and still lets the launch clean up.
#include "launcher/appendix_format.h"
#include "tests/launcher/launch_process.h"
#include "tools/packer/lzma_alone.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

namespace {

using launch_test::temp_dir;
using strings = std::vector<std::string>;

std::string packed(std::string const& image_path, std::vector<std::pair<int, std::string>> const& records) {
    std::string s = launch_test::read_file(image_path);
    launcher::append_marker(s);
    for (auto const& [type, body] : records) launcher::append_record(s, std::uint8_t(type), body);
    s.push_back(char(launcher::record_end));
    return s;
}

std::string container(std::string const& dir, strings const& names) {
    std::string s;
    launcher::append_archive_header(s, dir, std::uint32_t(names.size()));
    for (auto const& n : names) launcher::append_archive_entry(s, n, "bytes of " + n);
    return s;
}

std::string const error_line = "Error running launch, last system error: ";

TEST(launcher_faults, a_slot_given_up_leaves_the_library_path) {
    // "a/b" cannot be written below the file "a": every attempt claims a slot
    // in its cache root, fails and gives it up.
    temp_dir prefix;
    std::string const path = prefix.path + "/packed";
    launch_test::write_file(path, packed(LAUNCHER_IMAGE, {{1, container("app", {"a", "a/b"})}}), 0755);
    auto const r =
        launch_test::run(path, {path}, {"DESK_LAUNCHER_ROOT=" + prefix.path, "LD_LIBRARY_PATH=/prev/lib"});
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(launch_test::lines_with(r.err, error_line).size(), 1u) << r.err;
    strings expected;
    for (int root = 0; root < 20; ++root)
        expected.push_back("LD_LIBRARY_PATH=" + launch_test::slot_path(prefix.path, "app", root) +
                           ":/prev/lib");
    EXPECT_EQ(launch_test::lines_with(r.err, "LD_LIBRARY_PATH="), expected);
    // Each attempt took away what it wrote.
    EXPECT_EQ(launch_test::tree(launch_test::slot_path(prefix.path, "app", 7)),
              (strings{"remove.dir", "writeacc.dat"}));
}

TEST(launcher_faults, reads_the_running_file_not_what_its_path_names) {
    // Started from a file deleted after it was opened: /proc/self/exe then
    // names "<path> (deleted)", where an impostor launcher waits.
    temp_dir prefix, dir;
    std::string const path = dir.path + "/launcher";
    launch_test::write_file(path, packed(LAUNCHER_IMAGE, {{1, container("genuine", {"g.txt"})}, {9, ""}}),
                            0755);
    launch_test::write_file(path + " (deleted)",
                            packed(LAUNCHER_IMAGE, {{1, container("impostor", {"i.txt"})}}), 0755);
    int const fd = ::open(path.c_str(), O_RDONLY); // inherited by the launch
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    std::string const self = "/proc/self/fd/" + std::to_string(fd);
    auto const r = launch_test::run(self, {self}, {"DESK_LAUNCHER_ROOT=" + prefix.path});
    ::close(fd);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_TRUE(launch_test::lines_with(r.err, error_line).empty()) << r.err;
    EXPECT_EQ(launch_test::lines_with(r.err, "Writing file").size(), 1u) << r.err;
    EXPECT_EQ(launch_test::lines_with(r.err, "genuine/1/g.txt").size(), 1u) << r.err;
    // The delete-self record spared the impostor: it is not the running file.
    EXPECT_EQ(launch_test::lines_with(r.err, "Deleting myself: " + path + " (deleted)").size(), 1u) << r.err;
    EXPECT_EQ(launch_test::tree(dir.path), strings{"launcher (deleted)"});
}

TEST(launcher_faults, running_short_of_memory_is_the_error_end) {
    // A 25-byte stream that claims almost 4 GiB, with a dictionary as large.
    std::string stream;
    launcher::append_lzma_header(stream, 0x5d, 0xffffffffu, 0xffffffffu);
    stream += std::string(12, '\0');
    struct {
        char const* what;
        std::vector<std::pair<int, std::string>> records;
        strings wrapper, env;
        char const* detail; // a line before the error line, or ""
    } const cases[] = {
        {"a dictionary beyond the address space limit",
         {{7, stream}},
         {"/usr/bin/prlimit", "--as=1073741824", "--"},
         {},
         "LZMA stream refused: out of memory"},
        {"an allocation in main",
         {{1, container("app", {"a"})}},
         {"/usr/bin/env"},
         {"LD_PRELOAD=" FAILING_MALLOC, "FAILING_MALLOC_ABOVE=8000"},
         ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir prefix;
        std::string const path = prefix.path + "/packed";
        launch_test::write_file(path, packed(PLAIN_IMAGE, c.records), 0755);
        strings args = c.wrapper;
        args.insert(args.end(), c.env.begin(), c.env.end());
        args.push_back(path);
        auto const r = launch_test::run(args[0], args, {"DESK_LAUNCHER_ROOT=" + prefix.path});
        EXPECT_EQ(r.signal, SIGKILL) << r.err;
        auto const lines = launch_test::lines_with(r.err, error_line);
        EXPECT_EQ(lines, strings{error_line + "'Cannot allocate memory'"}) << r.err;
        if (*c.detail) {
            EXPECT_EQ(launch_test::lines_with(r.err, c.detail).size(), 1u) << r.err;
        }
    }
}

TEST(launcher_faults, a_start_without_arguments_runs_the_program) {
    // An empty argument vector (argc 0, or the kernel's one empty argument).
    temp_dir prefix, io;
    auto const r = launch_test::run(
        PACKED_PAYLOAD, {}, {"DESK_LAUNCHER_ROOT=" + prefix.path, "DESK_PAYLOAD_REPORT=" + io.path + "/r"});
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_TRUE(launch_test::lines_with(r.err, error_line).empty()) << r.err;
    std::string const slot = launch_test::slot_path(prefix.path, "payload");
    auto const report = launch_test::read_report(io.path + "/r");
    ASSERT_GE(report.size(), 2u);
    EXPECT_EQ(report[0], (std::pair<std::string, std::string>{"arg0", slot + "/payload_report"}));
    EXPECT_EQ(report[1].first, "cwd"); // and no further argument
}

TEST(launcher_faults, a_full_disk_stops_at_once_and_leaves_nothing) {
    // The cache prefix is a 64 KiB tmpfs in a mount namespace; a shell there
    // lists what the launch left before the namespace goes.
    if (launch_test::run("/usr/bin/unshare", {"unshare", "-m", "true"}, {}).exit_code != 0)
        GTEST_SKIP() << "no mount namespace for this test (unshare -m)";
    std::string large;
    launcher::append_archive_header(large, "big", 1);
    launcher::append_archive_entry(large, "f", std::string(200 << 10, 'b'));
    std::string const small = container("app", {"a"});
    for (auto const& records :
         {std::vector<std::pair<int, std::string>>{{1, large}}, {{1, small}, {1, large}}}) {
        SCOPED_TRACE(records.size());
        temp_dir prefix, io;
        launch_test::write_file(io.path + "/packed", packed(LAUNCHER_IMAGE, records), 0755);
        std::string const script =
            "mount -t tmpfs -o size=64k tmpfs \"$0\" && \"$1/packed\"; find \"$0\" -mindepth 1 >\"$1/left\"";
        auto const r =
            launch_test::run("/usr/bin/unshare", {"unshare", "-m", "sh", "-c", script, prefix.path, io.path},
                             {"DESK_LAUNCHER_ROOT=" + prefix.path});
        EXPECT_EQ(launch_test::lines_with(r.err, error_line),
                  strings{error_line + "'No space left on device'"})
            << r.err;
        std::string const told =
            prefix.path + " is full: the program needs 1 MB free there to start, and 0 MB are free.";
        EXPECT_EQ(launch_test::lines_with(r.err, told).size(), 1u) << r.err;
        EXPECT_EQ(launch_test::lines_with(r.err, "LD_LIBRARY_PATH=").size(), 1u) << "one cache root tried";
        EXPECT_EQ(launch_test::read_file(io.path + "/left"), "");
    }
}

TEST(launcher_faults, a_signal_reaches_the_program_and_the_launch_cleans_up) {
    // A shell starts the launch, signals it once the payload holds the FIFO
    // and ends as the launch did. A payload that ignores the signal is
    // killed at the limit.
    for (auto [sig, ignored] : {std::pair{SIGTERM, false}, std::pair{SIGHUP, true}}) {
        SCOPED_TRACE(sig);
        temp_dir prefix, io;
        std::string const hold = io.path + "/hold";
        ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
        strings env = {"DESK_LAUNCHER_ROOT=" + prefix.path, "DESK_PAYLOAD_REPORT=" + io.path + "/r",
                       "DESK_PAYLOAD_HOLD=" + hold, "DESK_LAUNCHER_STOP_LIMIT_MS=200"};
        if (ignored) env.push_back("DESK_PAYLOAD_IGNORE_SIGNALS=1");
        std::string const script = "\"$0\" & exec 3>\"$1\"; kill -" + std::to_string(sig) + " $!; wait $!";
        auto const r = launch_test::run("/bin/sh", {"sh", "-c", script, PACKED_PAYLOAD, hold}, env);
        EXPECT_EQ(r.exit_code, 128 + SIGKILL) << r.err;
        EXPECT_TRUE(launch_test::lines_with(r.err, error_line).empty()) << r.err;
        EXPECT_EQ(launch_test::lines_with(r.err, "Passing signal " + std::to_string(sig)).size(), 1u)
            << r.err;
        EXPECT_EQ(launch_test::lines_with(r.err, "did not end within 200 ms").size(), ignored ? 1u : 0u);
        EXPECT_EQ(launch_test::tree(launch_test::slot_path(prefix.path, "payload")),
                  (strings{"docs/", "remove.dir", "writeacc.dat"}));
    }
}

} // namespace
