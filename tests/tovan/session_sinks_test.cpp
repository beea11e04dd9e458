// The session's sinks and the notification stream, with a recording target.
#include "tovan/session/notification_stream.h"
#include "tovan/session/session_sinks.h"

#include "rulo/packet.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <sstream>

namespace {

using vyn::origin;

// Every sink call becomes one string in events, so a test can check the exact order of commands,
// chat, routing, answers and logs; state is what connection_state() returns, and life signs are
// only counted in stamps.
struct recording_target : vyn::session_target {
    std::vector<std::string> events;
    int64_t state = 0;
    int stamps = 0;
    void handle_command(origin from, std::string text) override {
        // The expectations below read a channel command as "peer", a status or reinit as "local"
        // and a server call as "server", so this array follows origin's enumerator order.
        char const* const names[] = {"local", "peer", "server"};
        events.push_back(std::string(names[static_cast<int>(from)]) + " " + text);
    }
    void push_chat(std::string line) override { events.push_back("chat " + line); }
    void stamp_life_sign() override { ++stamps; }
    int64_t connection_state() override { return state; }
    void route_packet(int index, netbuf const& data) override {
        events.push_back("route " + std::to_string(index) + " " + data.to_string());
    }
    void send_version() override { events.push_back("send version"); }
    void log(std::string const& text) override { events.push_back("log " + text); }
};

TEST(SessionSinks, ReaderTurnsPacketsIntoCommandsChatAndPluginData) {
    struct {
        int index;
        std::string data;
        std::vector<std::string> events;
    } const cases[] = {
        {-1, "close_connection", {"peer close_connection"}},
        {2, "hello", {"chat hello"}},
        // Every other number is the plugins' routing's (the negotiation
        // logs, keeps and asks for the plugin of a low number).
        {99, "plugin", {"route 99 plugin"}},
        {3, "ab", {"route 3 ab"}},
        {0, "", {"route 0 "}},
        {-3, "x", {"route -3 x"}},
    };
    // Each case gets a fresh target and reader so no event leaks between cases, and each packet
    // stamps the life sign exactly once, whatever its index.
    for (auto const& c : cases) {
        recording_target t;
        rulo::object<vyn::connection_reader> reader(new vyn::connection_reader(t));
        reader->received_channel(c.index, netbuf::from_string(c.data));
        EXPECT_EQ(t.events, c.events) << c.index;
        EXPECT_EQ(t.stamps, 1) << c.index;
    }

    recording_target t;
    vyn::connection_reader reader(t);
    // With the state at 6, the plain received() path is expected to produce no event at all.
    t.state = 6;
    reader.received(netbuf::from_string("old"));
    EXPECT_TRUE(t.events.empty());
    reader.channel_status("broken");
    // A broken status becomes the local command "channel_status_broken", and a reinit queues
    // "my_intern_reconnect" before sending the version, in that order; one stamp has been counted
    // across the three calls so far.
    reader.channel_reinit();
    EXPECT_EQ(t.events, (std::vector<std::string>{"local channel_status_broken", "local my_intern_reconnect",
                                                  "send version"}));
    EXPECT_EQ(t.stamps, 1);
    // The other end's answer on a new leg is a sign of life like a packet.
    reader.channel_status("session_connect");
    EXPECT_EQ(t.events.back(), "local channel_status_session_connect");
    EXPECT_EQ(t.stamps, 2);

    // Server calls are commands from the server, an empty body included.
    recording_target s;
    vyn::session_messages calls(s);
    // With an empty reply object nobody is answered, yet the command is still queued; an empty
    // body gives "server " with its trailing space.
    calls.func(netbuf(), rulo::object<rulo::rpcWrapperSink::reply>());
    calls.func(netbuf::from_string("dont_reconnect"), rulo::object<rulo::rpcWrapperSink::reply>());
    EXPECT_EQ(s.events, (std::vector<std::string>{"server ", "server dont_reconnect"}));

    // Each is answered, once and empty, before its command is queued: the
    // command may end the connection at once.
    struct recording_reply : rulo::rpcWrapperSink::reply {
        explicit recording_reply(recording_target& t) : target(t) {}
        void send(netbuf const& body) override {
            target.events.push_back("answer [" + body.to_string() + "]");
        }
        recording_target& target;
    };
    // The reply writes into the same target as the command, so one sequence shows the answer
    // coming first.
    recording_target a;
    vyn::session_messages answered(a);
    answered.func(netbuf::from_string("close_connection"),
                  rulo::object<rulo::rpcWrapperSink::reply>(new recording_reply(a)));
    EXPECT_EQ(a.events, (std::vector<std::string>{"answer []", "server close_connection"}));
}

TEST(SessionSinks, NamedMessagesAreLoggedAndDesktopPayloadsBuilt) {
    recording_target t;
    vyn::post_msg_messages msgs(t);
    netbuf two;
    rulo_packet_push(two, std::string("a"), std::string("b"));
    // The values pushed as a then b are logged as [b] [a]; an empty body leaves only the bracketed
    // name with no trailing text.
    msgs.message(rulo::object<rulo::rptMsg>(), "n", two);
    netbuf none;
    msgs.message(rulo::object<rulo::rptMsg>(), "m", none);
    msgs.broken_msg();
    EXPECT_EQ(t.events, (std::vector<std::string>{
                            "log Post message function [n]: [b] [a]",
                            "log Post message function [m]:", "log Post data connection closed."}));

    std::string plugin;
    netbuf payload;
    // A plain word goes to the desktop plugin as the packet "compatibility-cmd" then the word, and
    // the two pops must leave the payload empty.
    vyn::desktop_payload("req_control", plugin, payload);
    std::string top, word;
    rulo_packet_pop(payload, top);
    rulo_packet_pop(payload, word);
    EXPECT_EQ(plugin + "|" + top + "|" + word, "desktop|compatibility-cmd|req_control");
    EXPECT_EQ(payload.size(), 0u);

    std::string fwd;
    rulo_packet_push(fwd, std::string("arg"), std::string("file_transfer"));
    // After "fwd_cmd " comes a packet holding the word and the plugin name, here "arg" for
    // "file_transfer"; with nothing after the prefix, desktop_payload throws.
    vyn::desktop_payload("fwd_cmd " + fwd, plugin, payload);
    rulo_packet_pop(payload, top);
    rulo_packet_pop(payload, word);
    EXPECT_EQ(plugin + "|" + top + "|" + word, "file_transfer|compatibility-cmd|arg");
    EXPECT_ANY_THROW(vyn::desktop_payload("fwd_cmd ", plugin, payload));
}

TEST(SessionSinks, NotificationLinesAreSigned32Bit) {
    QTemporaryDir dir;
    std::string const path = dir.filePath("n.txt").toStdString();
    vyn::notification_stream off;
    // A stream never opened refuses to post, and opening fails when the directory does not exist.
    EXPECT_FALSE(off.post(1, 2));
    EXPECT_FALSE(off.open(dir.filePath("no/such/dir/n.txt").toStdString()));

    vyn::notification_stream n;
    ASSERT_TRUE(n.open(path));
    EXPECT_TRUE(n.post(1, 123456789));
    EXPECT_TRUE(n.post(16, 4294967295LL)); // wider than 32 bits: printed as int32
    EXPECT_TRUE(n.post(32768, 0));
    // 2147483648 wraps to -2147483648, as 4294967295 wraps to -1: only the low 32 bits survive,
    // read as signed.
    EXPECT_TRUE(n.post(-1, 2147483648LL));
    // The file is read while n is still open, so every line must already be on disk.
    std::ifstream in(path); // each line is flushed as it goes
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "1 123456789\n16 -1\n32768 0\n-1 -2147483648\n");
}

} // namespace
