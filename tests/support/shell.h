// Reference programs (coreutils, openssl, iconv ...) as test peers: a scratch
// directory for their files and ways to run them and read what they printed.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace test_support {

// A fresh directory under TMPDIR (or /tmp), removed with its content when the
// object goes.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(scratch_dir const&) = delete;
    scratch_dir& operator=(scratch_dir const&) = delete;

    std::string const& path() const { return m_path; }
    std::string file(std::string const& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

struct command_output {
    int status = -1; // the exit status, -1 when the command did not exit normally
    std::string out; // standard output (standard error is discarded)
};

// Throws "needs program <program> (package <package>)" unless program is an
// executable in PATH (or, given with a "/", that file), so that a test missing
// a peer says which one instead of failing on empty output. Returns program.
// Inline: the benchmarks share the test helpers that call it.
inline std::string const& need_program(std::string const& program, std::string const& package) {
    char const* path = std::getenv("PATH");
    bool const bare = program.find('/') == std::string::npos;
    std::string const dirs = bare && path ? path : "";
    bool found = !bare && ::access(program.c_str(), X_OK) == 0;
    for (std::size_t at = 0; !found && at < dirs.size();) {
        std::size_t const end = std::min(dirs.find(':', at), dirs.size());
        found = ::access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0;
        at = end + 1;
    }
    if (!found) throw std::runtime_error("needs program " + program + " (package " + package + ")");
    return program;
}

// Runs a shell command and collects its standard output. Blocks until it ends.
command_output run_command(std::string const& command);

// Runs `command < file-holding-input` and returns its standard output.
std::string filter_command(std::string const& command, std::string const& input);

// The text as one single-quoted shell word.
std::string shell_quote(std::string const& text);

void write_file(std::string const& path, std::string const& bytes);
std::string read_file(std::string const& path);

} // namespace test_support
