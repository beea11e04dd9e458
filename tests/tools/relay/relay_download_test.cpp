// Files served on the PLUGINS channel: whole, resumed, missing, cancelled.
#include "tests/support/child_process.h"
#include "tests/support/shell.h"
#include "tests/tools/relay/relay_helpers.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

using namespace relay_test;
using test_support::relay_process;

namespace {

std::string sha256_hex(std::string const& data) {
    unsigned char d[32];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    static char const hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
    return out;
}

struct result {
    std::string data;
    std::string end;  // "complete" or "error"
    std::string text; // the error's text
    std::size_t largest_chunk = 0;
};

void request(mux_client& c, std::string const& command, std::string const& name,
             unsigned long long offset = 0) {
    std::string p;
    if (command == "download")
        xstd::packet_push(p, command, name, offset);
    else
        xstd::packet_push(p, command, name);
    c.send_frame(2, p);
}

// Reads pkt frames for name until its complete or error.
result collect(mux_client& c, std::string const& name) {
    result r;
    while (true) {
        auto f = c.next_frame(30s);
        if (!f) throw std::runtime_error("download of " + name + " did not end");
        std::string b = f->payload, command, n;
        rulo_packet_pop(b, command);
        rulo_packet_pop(b, n);
        if (n != name) continue;
        if (command == "pkt") {
            std::string chunk = pop_blob(b);
            r.largest_chunk = std::max(r.largest_chunk, chunk.size());
            r.data += chunk;
        } else {
            r.end = command;
            if (command == "error") rulo_packet_pop(b, r.text);
            return r;
        }
    }
}

} // namespace

TEST(RelayDownload, FilesArriveWholeResumedOrWithAnError) {
    test_support::scratch_dir files;
    std::string content(5 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    test_support::write_file(files.file("big.bin"), content);
    test_support::write_file(files.file("empty.bin"), "");
    auto sum = test_support::run_command("sha256sum " + files.file("big.bin"));
    ASSERT_EQ(sum.status, 0);
    std::string const expected = sum.out.substr(0, 64);

    relay_process relay({"--files", files.path()});
    mux_client c(relay.port());
    c.handshake();
    c.open(2, "PLUGINS", false, false);

    request(c, "download", "big.bin");
    result whole = collect(c, "big.bin");
    EXPECT_EQ(whole.end, "complete");
    EXPECT_EQ(sha256_hex(whole.data), expected);
    EXPECT_LE(whole.largest_chunk, 65536u);

    unsigned long long const offset = 3 * 1024 * 1024 + 17;
    request(c, "download", "big.bin", offset);
    result rest = collect(c, "big.bin");
    EXPECT_EQ(rest.end, "complete");
    EXPECT_TRUE(rest.data == content.substr(offset));

    request(c, "download", "big.bin", content.size());
    EXPECT_EQ(collect(c, "big.bin").data, "");
    request(c, "download", "empty.bin");
    EXPECT_EQ(collect(c, "empty.bin").end, "complete");

    struct {
        char const* name;
        unsigned long long offset;
        char const* text;
    } const errors[] = {
        {"missing.bin", 0, "File not found"},
        {"../big.bin", 0, "Invalid file name"},
        {"..", 0, "Invalid file name"},
        {"big.bin", 6 * 1024 * 1024, "Offset beyond the end of the file"},
    };
    for (auto const& e : errors) {
        SCOPED_TRACE(e.name);
        request(c, "download", e.name, e.offset);
        result r = collect(c, e.name);
        EXPECT_EQ(r.end, "error");
        EXPECT_EQ(r.text, e.text);
    }
}

TEST(RelayDownload, CancelStopsTheFileAndOthersGoOn) {
    test_support::scratch_dir files;
    // Larger than what the relay queues ahead and the socket buffers hold.
    std::string huge(64 * 1024 * 1024, 'h');
    test_support::write_file(files.file("huge.bin"), huge);
    test_support::write_file(files.file("small.bin"), "small file");
    relay_process relay({"--files", files.path()});
    mux_client c(relay.port());
    c.handshake();
    c.open(2, "PLUGINS", false, false);
    request(c, "download", "huge.bin");
    request(c, "cancel", "huge.bin");
    request(c, "download", "small.bin");
    std::size_t huge_bytes = 0;
    bool huge_ended = false;
    while (true) {
        auto f = c.next_frame(30s);
        ASSERT_TRUE(f);
        std::string b = f->payload, command, name;
        rulo_packet_pop(b, command);
        rulo_packet_pop(b, name);
        if (name == "huge.bin") {
            if (command == "pkt")
                huge_bytes += pop_blob(b).size();
            else
                huge_ended = true;
        } else if (command == "complete") {
            break;
        }
    }
    EXPECT_FALSE(huge_ended);
    EXPECT_LT(huge_bytes, huge.size());
    EXPECT_NE(relay.wait_log({"\"cancel\"", "\"name\":\"huge.bin\"", "\"pending\":true"}), "");
    EXPECT_EQ(relay.stop(), 0);
}

// Faults a test asks for, per ticket: set on the command line or by the admin.
TEST(RelayDownload, FaultsAskedForPerTicket) {
    test_support::scratch_dir files;
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    test_support::write_file(files.file("f.bin"), content);
    relay_process relay({"--files", files.path(), "--download-fault", "f.bin corrupt"});
    mux_client c(relay.port());
    c.handshake();
    c.open(2, "PLUGINS", false, false);

    std::string flipped = content;
    flipped.back() ^= 1;
    struct row {
        char const* fault; // "" keeps the one given on the command line
        std::string data;
        char const* end;
        char const* text;
    } const rows[] = {
        {"", flipped, "complete", ""},
        {"short", content.substr(0, content.size() - 1), "complete", ""},
        {"long", content + std::string(1, '\0'), "complete", ""},
        {"error no such luck", "", "error", "no such luck"},
        {"none", content, "complete", ""},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.fault);
        if (*r.fault) {
            EXPECT_EQ(relay.admin(std::string("download-fault f.bin ") + r.fault), "");
        }
        request(c, "download", "f.bin");
        result got = collect(c, "f.bin");
        EXPECT_EQ(got.end, r.end);
        EXPECT_EQ(got.text, r.text);
        EXPECT_TRUE(got.data == r.data);
    }
    EXPECT_NE(relay.wait_log({"\"download-fault\"", "\"fault\":\"corrupt\"", "\"sent\":300000"}), "");

    // A slow delivery comes in small pieces.
    EXPECT_EQ(relay.admin("download-fault f.bin rate 1000000"), "");
    request(c, "download", "f.bin");
    result slow = collect(c, "f.bin");
    EXPECT_TRUE(slow.data == content);
    EXPECT_LE(slow.largest_chunk, 100000u);

    // A break drops the connection once, after the bytes asked for.
    EXPECT_EQ(relay.admin("download-fault f.bin break 70000"), "");
    request(c, "download", "f.bin");
    std::size_t received = 0;
    while (auto f = c.next_frame(30s)) {
        std::string b = f->payload, command, name;
        rulo_packet_pop(b, command);
        rulo_packet_pop(b, name);
        ASSERT_EQ(command, "pkt");
        received += pop_blob(b).size();
    }
    EXPECT_EQ(received, 70000u);
    EXPECT_NE(relay.wait_log({"\"download-fault\"", "\"fault\":\"break\"", "\"sent\":70000"}), "");
    mux_client again(relay.port());
    again.handshake();
    again.open(2, "PLUGINS", false, false);
    request(again, "download", "f.bin", 70000);
    EXPECT_TRUE(collect(again, "f.bin").data == content.substr(70000));
}

// A download leaves room for the other channels: a frame sent while a large
// file streams to a client that reads slowly comes back behind a small part
// of the file, not behind what the kernel and the relay could take of it.
TEST(RelayDownload, OtherChannelsFramesDoNotWaitBehindTheFile) {
    test_support::scratch_dir files;
    test_support::write_file(files.file("big.bin"), std::string(16 * 1024 * 1024, 'b'));
    relay_process relay({"--files", files.path()});
    mux_client c(relay.port());
    c.handshake();
    c.open(2, "PLUGINS", false, false);
    c.open(3, "ECHO", false, false);
    request(c, "download", "big.bin");
    auto first = c.next_frame();
    ASSERT_TRUE(first && first->channel == 2);
    // The client reads nothing more until its line is sent: buffers fill.
    c.send_frame(3, "a chat line");
    std::size_t before = 0;
    while (true) {
        auto f = c.next_frame(30s);
        ASSERT_TRUE(f) << "the echo never came";
        if (f->channel == 3) break;
        before += f->payload.size();
    }
    EXPECT_LT(before, 1024u * 1024u) << "bytes of the file ahead of the line";
}

// The most bytes any of the relay's sockets holds unsent (ss's "notsent").
std::size_t relay_unsent(relay_process& relay) {
    auto const ss = test_support::run_command(
        test_support::need_program("ss", "iproute2") +
        " -tinH state established '( sport = :" + std::to_string(relay.port()) + " )'");
    std::size_t most = 0;
    for (auto at = ss.out.find("notsent:"); at != std::string::npos; at = ss.out.find("notsent:", at + 1))
        most = std::max<std::size_t>(most, std::stoul(ss.out.substr(at + 8)));
    return most;
}

// The same on a link whose router holds a queue (slow_link with a 64 KB
// queue and as much in its kernel buffers), where the relay's socket would
// take more of the file than the low-water mark: the relay keeps its unsent
// bytes near the mark, so a line from the other end of a session waits
// behind the link's own queue and buffers and little of the relay's.
TEST(RelayDownload, ALineOverALinkWithARouterQueueWaitsBehindLittleOfTheFile) {
    std::size_t const rate = 128000, link_queue = 64 * 1024; // 1 Mbit/s: the queue is half a second
    test_support::scratch_dir files;
    test_support::write_file(files.file("big.bin"), std::string(8 * 1024 * 1024, 'b'));
    relay_process relay({"--files", files.path(), "--pair-unbound"});
    test_support::child_process link({SLOW_LINK_PATH, "--to", std::to_string(relay.port()), "--rate",
                                      std::to_string(rate), "--queue", std::to_string(link_queue)});
    ASSERT_TRUE(link.wait_output_text("\n", 10s)) << link.errors();
    auto const link_port =
        static_cast<unsigned short>(std::stoi(link.output().substr(link.output().rfind(':') + 1)));

    mux_client desk(link_port), customer(relay.port());
    desk.handshake();
    customer.handshake();
    desk.open(2, "PLUGINS", false, false);
    desk.open(3, "VYNL2", false, false);
    customer.open(2, "VYNL2", false, false);
    ASSERT_NE(relay.wait_log({"\"event\":\"pair\""}), "");
    request(desk, "download", "big.bin");
    // The buffers on the way fill first; the line then starts behind all
    // that the link and the relay hold.
    std::size_t received = 0, ahead = 0, most_unsent = 0;
    bool line_sent = false;
    while (true) {
        auto f = desk.next_frame(30s);
        ASSERT_TRUE(f) << (line_sent ? "the line never came" : "the file did not flow");
        if (f->channel == 3) break;
        (line_sent ? ahead : received) += f->payload.size();
        most_unsent = std::max(most_unsent, relay_unsent(relay));
        if (!line_sent && received >= 2 * link_queue) {
            customer.send_frame(2, "a chat line");
            line_sent = true;
        }
    }
    // At most the mark (8 KiB) and one slice (16 KiB) with its framing.
    EXPECT_LE(most_unsent, 25u * 1024) << "bytes the relay's socket held unsent";
    // The link's queue, its kernel buffers (the kernel doubles what slow_link
    // asks for) and the relay's few: not the file.
    EXPECT_LT(ahead, 6 * link_queue) << "bytes of the file ahead of the line";
}
