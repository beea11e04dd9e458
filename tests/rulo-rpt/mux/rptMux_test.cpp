// The multiplexer against a relay end on an in-memory pair: the handshake
// head, the replies that fail it, pinning of the server certificate, the
// frame limits, and what may arrive outside TLS.
#include "rulo-rpt/mux/connection_def.h"
#include "rulo-rpt/mux/rptMux.h"
#include "rulo/config_store.h"
#include "rulo/errlog.h"
#include "rulo/exception.h"
#include "rulo/lock.h"
#include "rulo/packet.h"
#include "tests/rulo-rpt/mux/mux_fixture.h"
#include "tests/support/framework_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace mux_test;
using rulo::object;
using rulo::rptMux;

namespace {

// Bundles a recording sink and an rptMux attached to side a of a relay_link. The constructor's
// arguments go to rptMux unchanged, so each test picks the original target, the target, the
// additional string and the keys per client.
struct client {
    explicit client(relay_link& l, std::string original = "o.lan", std::string target = "t.lan",
                    std::string additional = "", std::string keys = "", bool geo = false)
        : l(l), sink(new mux_sink),
          mux(new rptMux(sink, original, target, additional, keys, xstd::storage_user)) {
        // Georeconnect is enabled before start_and_wait, so the request head and the handling of
        // the reply both see it; the first test shows that the head differs with this flag alone.
        if (geo) mux->allow_georeconnect();
        // Side a's sink is set here, before start, so every byte the relay sends from the first
        // one on reaches the multiplexer.
        l.pair.a->set_sink(mux);
    }
    // Each client ends its connection when it leaves scope, whether start succeeded or not.
    ~client() { mux->disconnect(); }
    std::string start(long timeout = 30) {
        // Returns "" on success, "georeconnect" when that exception is thrown, or the
        // rulo::exception text; the timeout goes to start_and_wait as given.
        return failure_of([&] { mux->start_and_wait(l.pair.a, timeout); });
    }
    // Opens a channel and waits until the relay has seen the "open".
    long long open(std::string const& name, bool secure) {
        // open_channel returns the id at once; the wait that follows makes sure the relay has
        // taken the "open" before the test sends data on that id.
        long long id = mux->open_channel(name, secure);
        EXPECT_TRUE(l.relay->wait_for(
            [&] { return l.relay->opens().size() > 0 && l.relay->opens().back().id == id; }));
        return id;
    }
    relay_link& l;
    object<mux_sink> sink;
    object<rptMux> mux;
};

// The exact text that most failed handshakes produce; the rows compare against it verbatim.
std::string const start_failed = ":Error in 'start_and_wait'";

std::string stored(std::string const& grid, std::string const& name) {
    // Per-grid values live under "Grid\<grid>\<name>" in the user store, e.g. stored("Test Grid",
    // "key_cs") reads "Grid\Test Grid\key_cs"; a name that was never saved comes back as "", as
    // the "plain" check below relies on.
    return xstd::get_config_string_ex(xstd::storage_user, "Grid\\" + grid + "\\" + name);
}

// The relay answers 403 in every row, so start fails after the head has been sent and the test
// compares only the head the relay captured.
TEST(rptMux, RequestHeadForEachGeoreconnectCase) {
    struct row {
        char const* what;
        bool allow;
        char const* target;
        char const* saved_ip; // saved for the original target "*.relay.lan"
        char const* additional;
        char const* lines; // between "Connection-Data: 1" and the target lines
    } const rows[] = {
        {"not allowed", false, "*.relay.lan", "198.51.100.7", "", ""},
        {"no wildcard", true, "r1.relay.lan", "198.51.100.7", "", ""},
        {"a server address", true, "server1*.relay.lan", "198.51.100.7", "", ""},
        {"no saved address", true, "*.relay.lan", "", "", "Check-Last-Public-Ip: ?\r\n"},
        {"a saved non-address", true, "*.relay.lan", "nowhere", "", "Check-Last-Public-Ip: ?\r\n"},
        {"a saved address", true, "*.relay.lan", "198.51.100.7", "",
         "Check-Last-Public-Ip: 198.51.100.7\r\n"},
        {"\"server\" without a digit", true, "serverx*.relay.lan", "", "", "Check-Last-Public-Ip: ?\r\n"},
        {"a service", false, "t.lan", "", "1700:svc7.relay.lan/a.lan,b.lan", "Service: svc7.relay.lan\r\n"},
        {"a malformed additional", false, "t.lan", "", "svc7/1700:a", ""},
    };
    // Each row gets its own HOME, so an address saved for one row is not seen by the next.
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        temporary_home home;
        // An empty saved_ip means nothing is stored; otherwise it goes under the key for the
        // ".relay.lan" suffix of the wildcard original, the same key
        // GeoreconnectSignalledOnlyWhenAllowed reads back.
        if (*r.saved_ip)
            xstd::set_config_string_ex(xstd::storage_user, "AutoTransport/Last public IP/.relay.lan",
                                       r.saved_ip, xstd::storage_disk);
        relay_end::config c = relay_config();
        c.status = 403;
        relay_link l(c);
        // The original target is "*.relay.lan" in every row; only the target, the additional
        // string and the allow flag vary.
        client cl(l, "*.relay.lan", r.target, r.additional, "", r.allow);
        EXPECT_EQ(cl.start(), start_failed);
        EXPECT_EQ(l.relay->head(), std::string("MUXV2 / HTTP/1.0\r\nConnection-Data: 1\r\n") + r.lines +
                                       "Connection-Target-Original: *.relay.lan\r\nConnection-Target: " +
                                       r.target + "\r\n\r\n");
    }
}

// A CR LF inside the target would add a head line of its own; the multiplexer refuses before
// sending anything, so the relay sees an empty head and the connection ends.
TEST(rptMux, TargetsThatWouldForgeHeadLinesAreRefused) {
    temporary_home home;
    relay_link l(relay_config());
    client cl(l, "o.lan", "t.lan\r\nX-Forged: 1");
    EXPECT_EQ(cl.start(), start_failed);
    EXPECT_EQ(l.relay->head(), "");
    EXPECT_TRUE(l.relay->ended());
}

// Every failing exit of start_and_wait ends the connection: the relay sees
// it close and the sink gets broken() once.
TEST(rptMux, FailedHandshakesDisconnect) {
    // Long lines, few of them: within the head parser's own line limits.
    std::string padding;
    // Each line is 7 + 15000 + 2 = 15009 bytes, so five of them come to 75045 bytes, past 64 KiB,
    // and no blank line ever ends the head.
    for (int i = 0; i < 5; ++i) padding += "X-Pad: " + std::string(15000, 'x') + "\r\n";
    // setup changes the relay's configuration, timeout goes to start, and error is the exact text
    // start must return.
    struct row {
        char const* what;
        std::function<void(relay_end::config&)> setup;
        long timeout;
        std::string error;
    } const rows[] = {
        {"403", [](relay_end::config& c) { c.status = 403; }, 30, start_failed},
        {"MUXV3", [](relay_end::config& c) { c.protocol = "MUXV3"; }, 30, start_failed},
        {"a silent relay", [](relay_end::config& c) { c.silent = true; }, 1, start_failed},
        {"a request for a reply", [](relay_end::config& c) { c.raw_reply = "MUXV2 / HTTP/1.0\r\n\r\n"; }, 30,
         start_failed},
        {"a malformed head",
         [](relay_end::config& c) { c.raw_reply = "HTTP/1.0 200 OK\r\nno colon\r\n\r\n"; }, 30, start_failed},
        {"a head above 64 KiB that never ends",
         [&](relay_end::config& c) { c.raw_reply = "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\n" + padding; }, 600,
         start_failed},
        {"bad Connection-Data",
         [](relay_end::config& c) {
             // A Connection-Data value the client cannot use fails the handshake like any other
             // bad reply.
             c.raw_reply = "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\nConnection-Data: !!\r\n\r\n";
         },
         30, start_failed},
        // Turned away by a limit: the relay's words, cut to one line.
        {"a refusal by a limit",
         [](relay_end::config& c) {
             // The tab inside the Refusal text comes out as a space in the expected message: "Too
             // many.\tTry" becomes "Too many. Try".
             c.raw_reply = "HTTP/1.0 503 Service Unavailable\r\nRetry-After: 7\r\nRefusal: Too many.\tTry "
                           "again in 7 seconds.\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
         },
         30, "refused by the server: Too many. Try again in 7 seconds."},
        {"a 503 without words", [](relay_end::config& c) { c.status = 503; }, 30, start_failed},
        {"no certificate", [](relay_end::config& c) { c.data.erase("key_cs"); }, 30,
         ":Error in 'get_ssl_filter'"},
        {"a certificate that does not parse",
         [](relay_end::config& c) { c.data["key_cs"] = "not a certificate"; }, 30,
         ":Error in 'get_ssl_filter'"},
        // Only that very certificate passes: not another one with the same
        // name, nor one its own CA issued.
        {"the relay presents another certificate",
         [](relay_end::config& c) { c.data["key_cs"] = test_support::read_file(certs().server_cert); }, 30,
         start_failed},
        {"no keys answer, a silent relay",
         [](relay_end::config& c) {
             // With neither keys nor pongs coming back, only the 200 ms silence limit set below
             // can end the handshake.
             c.answer_keys = false;
             c.answer_pings = false;
         },
         30, start_failed},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh HOME per row keeps the pins and keys saved by one row from affecting the next.
        temporary_home home;
        relay_end::config c = relay_config();
        r.setup(c);
        relay_link l(c);
        client cl(l);
        // Short ping and silence limits make the silent-relay rows fail within a fraction of a
        // second.
        cl.mux->ping_interval_ms = 20;
        cl.mux->silence_limit_ms = 200;
        // start runs on another thread so that a start that never returns shows up as a failure
        // after 30 seconds.
        auto result = std::async(std::launch::async, [&] { return cl.start(r.timeout); });
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "start_and_wait did not end";
            // The multiplexer is disconnected before result.get(), which waits for start_and_wait
            // to return.
            cl.mux->disconnect();
        }
        EXPECT_EQ(result.get(), r.error);
        // Besides the error text, each failure must end the relay's side and report broken()
        // exactly once.
        EXPECT_TRUE(l.relay->wait_for([&] { return l.relay->ended(); }));
        EXPECT_EQ(cl.sink->broken_count(), 1);
    }
}

TEST(rptMux, ReplyOneByteAtATimeAndFramesBehindIt) {
    temporary_home home;
    relay_end::config c = relay_config();
    // trickle makes the relay send its reply one byte at a time, so the head parser has to put the
    // head together across many deliveries.
    c.trickle = true;
    // A plain frame right behind the head, in the same delivery as its end.
    c.after_head = frame(9, "early");
    relay_link l(c);
    client cl(l);
    ASSERT_EQ(cl.start(), "");
    // The frame on channel 9 came in the same delivery as the head's last byte; it must reach the
    // sink and not be lost with the head.
    EXPECT_TRUE(cl.sink->wait_for([&] { return cl.sink->bytes(9) == "early"; }));
    // "g-17" is the grid_id that grid_data puts into the relay's connection data.
    EXPECT_EQ(cl.mux->connection_data().at("grid_id"), "g-17");
}

TEST(rptMux, ServerCertificateIsPinnedPerGrid) {
    // All four connections share one HOME, so the order matters: the first saves the pin, the
    // second reuses its hash, the third breaks it, the fourth uses another grid.
    temporary_home home;
    std::string const mine = test_support::read_file(certs().self_signed_cert);
    std::string const other = test_support::read_file(other_cert().cert);
    {
        // First contact: the certificate is taken and saved; the relay's
        // keys, including a "key_cs" of its own, are saved except that one.
        relay_end::config c = relay_config();
        // The relay's own "key_cs" (the other certificate) must not replace the one taken from the
        // connection data, and "plain" has no "key_" prefix, so it is not saved.
        c.keys = {{"key_cs", other}, {"key_extra", "x1"}, {"plain", "not saved"}};
        relay_link l(c);
        client cl(l);
        ASSERT_EQ(cl.start(), "");
        EXPECT_EQ(cl.mux->connection_keys().at("key_cs"), mine);
        EXPECT_EQ(cl.mux->connection_keys().at("key_hash"), "hash-1");
        // Nothing is stored yet, so the first key request carries an empty hash.
        EXPECT_EQ(l.relay->key_requests(), std::vector<std::string>{""});
        EXPECT_EQ(stored("Test Grid", "key_cs"), mine);
        EXPECT_EQ(stored("Test Grid", "key_hash"), "hash-1");
        EXPECT_EQ(stored("Test Grid", "key_extra"), "x1");
        EXPECT_EQ(stored("Test Grid", "plain"), "");
        // The grid id from the connection data is stored alongside the keys.
        EXPECT_EQ(stored("Test Grid", "grid_id"), "g-17");
    }
    {
        // The next connection sends the stored hash and gets "cached".
        relay_link l(relay_config());
        client cl(l);
        ASSERT_EQ(cl.start(), "");
        // The hash saved by the first connection is sent back, and the relay answers with the
        // cached form.
        EXPECT_EQ(l.relay->key_requests(), std::vector<std::string>{"hash-1"});
    }
    {
        // A relay of the same grid with another certificate (and saying so
        // in its reply) fails the TLS relay_link.
        relay_end::config c = relay_config();
        c.cert_file = other_cert().cert;
        c.key_file = other_cert().key;
        // Same grid name "Test Grid", but the TLS certificate and key_cs are both the other
        // certificate; the stored pin is what counts, and it stays unchanged.
        c.data = grid_data(other);
        relay_link l(c);
        client cl(l);
        EXPECT_EQ(cl.start(), start_failed);
        EXPECT_TRUE(l.relay->ended());
        EXPECT_EQ(stored("Test Grid", "key_cs"), mine);
    }
    {
        // Another grid is another pin.
        relay_end::config c = relay_config();
        c.cert_file = other_cert().cert;
        c.key_file = other_cert().key;
        // Under the grid name "Other Grid" no pin exists yet, so the other certificate is taken
        // and stored there.
        c.data = grid_data(other, "Other Grid");
        relay_link l(c);
        client cl(l);
        EXPECT_EQ(cl.start(), "");
        EXPECT_EQ(stored("Other Grid", "key_cs"), other);
    }
}

// Log lines can arrive from the multiplexer's threads, so the collected lines are guarded by this
// mutex.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

// A key that cannot be saved, HOME missing or read-only, is logged as failed
// with the system's reason; the connection comes up all the same.
TEST(rptMux, UnsavedKeysAreLoggedWithTheReason) {
    temporary_home home;
    // probe is an attempted subdirectory that shows whether the 0555 directory really refuses
    // writes for this user.
    std::string const locked = home.path() + "/locked", probe = locked + "/probe";
    ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
    // Root writes past the mode bits: the immutable flag stops it too, where
    // the file system has one.
    int const fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY);
    // The ioctl results are not checked; where the flag cannot be set, the probe below succeeds
    // and the read-only row is left out.
    int flags = 0;
    ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    int immutable = flags | FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &immutable);
    // errno is read straight after the failed mkdir, before any other call can change it, and
    // becomes the expected reason.
    bool const read_only = ::mkdir(probe.c_str(), 0755) != 0;
    int const denied = errno;
    struct row {
        char const* what;
        std::string home, reason; // no reason: saved
    };
    // A HOME that does not exist must fail with ENOENT's text; the writable row expects the plain
    // "saving key" line.
    std::vector<row> rows = {{"writable", home.path(), ""},
                             {"missing", home.path() + "/gone", rulo::safe_strerror(ENOENT)}};
    if (read_only) rows.push_back({"read-only", locked, rulo::safe_strerror(denied)});
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        // This overrides the HOME that temporary_home set; its destructor still restores the value
        // from before the test.
        setenv("HOME", r.home.c_str(), 1);
        g_log.clear();
        // The callback goes in before the connection, and it is removed only after the block below
        // has destroyed the client and link, so every line the connection logs is caught.
        rulo::errlog::set_logline_callback_all([](char const* line) {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.push_back(line);
        });
        {
            relay_link l(relay_config());
            client cl(l);
            EXPECT_EQ(cl.start(), "");
        }
        rulo::errlog::set_logline_callback_all(nullptr);
        // For the missing row the expected line is "MUXV: saving key [key_cs] failed: <ENOENT
        // text> (<home>/gone/.sepra/)".
        std::string const line =
            "MUXV: saving key [key_cs]" +
            (r.reason.empty() ? "" : " failed: " + r.reason + " (" + r.home + "/.sepra/)");
        std::lock_guard<std::mutex> lock(g_log_mutex);
        EXPECT_NE(std::find(g_log.begin(), g_log.end(), line), g_log.end()) << line;
    }
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    ::rmdir(probe.c_str());
    ::chmod(locked.c_str(), 0755);
}

// The relay's certificate sent as key_cs is what its TLS end must present,
// byte for byte, whatever form it came in and whoever issued it.
TEST(rptMux, PinnedCertificateInEachForm) {
    test_support::scratch_dir dir;
    std::string const der = dir.file("cert.der");
    // The self-signed certificate is converted to DER so one row can send key_cs in binary form.
    ASSERT_EQ(test_support::run_command("openssl x509 -in " +
                                        test_support::shell_quote(certs().self_signed_cert) +
                                        " -outform DER -out " + test_support::shell_quote(der))
                  .status,
              0);
    struct row {
        char const* what;
        std::string cert, key, key_cs;
    } const rows[] = {
        {"self-signed, DER", certs().self_signed_cert, certs().self_signed_key, test_support::read_file(der)},
        {"issued by a CA, PEM", certs().server_cert, certs().server_key,
         test_support::read_file(certs().server_cert)},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        temporary_home home;
        relay_end::config c = relay_config();
        c.cert_file = r.cert;
        c.key_file = r.key;
        // key_cs is replaced with the row's exact bytes; the relay still presents r.cert over TLS.
        c.data["key_cs"] = r.key_cs;
        // The second connection reads the pinned bytes back from the store.
        for (int connection = 0; connection < 2; ++connection) {
            // The first connection pins the certificate from key_cs; the second must match the
            // relay's certificate against the stored bytes.
            relay_link l(c);
            client cl(l);
            EXPECT_EQ(cl.start(), "") << connection;
        }
        // The store keeps the bytes as they were sent, DER included, not a converted form.
        EXPECT_EQ(stored("Test Grid", "key_cs"), r.key_cs);
    }
}

// Key answers sent in plain frames, outside TLS, must make the handshake fail, whether cached or
// full.
TEST(rptMux, KeysOutsideTlsDisconnect) {
    for (char const* command : {"connection-keys-cached", "connection-keys"}) {
        SCOPED_TRACE(command);
        temporary_home home;
        relay_end::config c = relay_config();
        // The relay does not answer the key request itself, so the only answer is the plain one
        // sent below.
        c.answer_keys = false;
        relay_link l(c);
        client cl(l);
        auto result = std::async(std::launch::async, [&] { return cl.start(); });
        // The test waits for the key request, so the plain answer arrives while the multiplexer is
        // waiting for keys.
        ASSERT_TRUE(l.relay->wait_for([&] { return !l.relay->key_requests().empty(); }));
        netbuf packet;
        if (std::string(command) == "connection-keys") {
            netbuf packed;
            // The full answer carries a packed map of keys; the cached one carries only the
            // command.
            rulo_packet_push(packed, std::map<std::string, std::string>{{"key_hash", "h"}});
            xstd::packet_push(packet, std::string(command), packed);
        } else {
            xstd::packet_push(packet, std::string(command));
        }
        l.relay->send_control(packet, false);
        EXPECT_EQ(result.get(), start_failed);
        EXPECT_TRUE(l.relay->ended());
    }
}

// Whether allowed or not, the Public-Ip the relay reports is saved under the key the request head
// reads; only when allowed does start end with "georeconnect" and close the connection.
TEST(rptMux, GeoreconnectSignalledOnlyWhenAllowed) {
    for (bool allow : {true, false}) {
        SCOPED_TRACE(allow);
        temporary_home home;
        relay_end::config c = relay_config();
        c.extra_fields = {{"Public-Ip", "203.0.113.9"}, {"Georeconnect", "1"}};
        relay_link l(c);
        client cl(l, "*.relay.lan", "*.relay.lan", "", "", allow);
        EXPECT_EQ(cl.start(), allow ? "georeconnect" : "");
        EXPECT_EQ(l.relay->ended(), allow);
        EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, "AutoTransport/Last public IP/.relay.lan"),
                  "203.0.113.9");
    }
}

// Keys never come, so TLS never finishes: pings every 10 ms must keep going while it is pending,
// and the 300 ms limit ends the attempt.
TEST(rptMux, PingsWhileTlsIsPendingAndTheTlsLimit) {
    temporary_home home;
    relay_end::config c = relay_config();
    c.answer_keys = false;
    relay_link l(c);
    client cl(l);
    cl.mux->ping_interval_ms = 10;
    cl.mux->tls_limit_ms = 300;
    EXPECT_EQ(cl.start(), start_failed);
    EXPECT_GE(l.relay->pings(), 2);
    EXPECT_TRUE(l.relay->ended());
}

TEST(rptMux, FrameLengthLimit) {
    temporary_home home;
    relay_link l(relay_config(), {false, true, 11});
    client cl(l);
    ASSERT_EQ(cl.start(), "");
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure);
        // One channel per pass, first plain and then secure, each carrying the largest payload in
        // both directions.
        long long const id = cl.open("BIG", secure);
        // L = 0xFFFFFF: the channel byte and 0xFFFFFE payload bytes, both ways.
        std::string const payload(0xFFFFFE, secure ? 's' : 'p');
        l.relay->send_data(id, payload, secure);
        // The long wait leaves room for about 16 MiB to cross the link both ways.
        ASSERT_TRUE(cl.sink->wait_for([&] { return cl.sink->bytes(id).size() == payload.size(); }, 120000));
        cl.mux->send(id, netbuf::from_string(payload), false);
        ASSERT_TRUE(
            l.relay->wait_for([&] { return l.relay->channel_bytes(id).size() == payload.size(); }, 120000));
        // On the plain channel the whole payload fits in one plain frame; on the secure channel no
        // data frame travels outside TLS.
        EXPECT_EQ(l.relay->plain_data_frames(id), secure ? 0 : 1);
        EXPECT_EQ(cl.sink->bytes(id), payload);
        EXPECT_EQ(l.relay->channel_bytes(id), payload);
    }
    // 0xFFFFFF payload bytes plus the channel byte come to 0x1000000, one over the limit, so
    // pack_pkt throws and nothing is sent.
    EXPECT_EQ(test_support::thrown(
                  [&] { cl.mux->send(2, netbuf::from_string(std::string(0xFFFFFF, 'x')), false); }),
              ":Error in 'pack_pkt'");
    // A refused send throws to the caller but leaves the connection up.
    EXPECT_EQ(cl.sink->broken_count(), 0);
    // L = 0x1000000 is refused as soon as its length arrives.
    l.relay->send_raw(leb128(0x1000000));
    // The oversized length arriving from the relay breaks the connection once and ends the relay's
    // side.
    EXPECT_TRUE(cl.sink->wait_for([&] { return cl.sink->broken_count() == 1; }));
    EXPECT_TRUE(l.relay->wait_for([&] { return l.relay->ended(); }));
}

TEST(rptMux, SecureChannelDataOutsideTlsIsDropped) {
    temporary_home home;
    relay_link l(relay_config());
    client cl(l);
    ASSERT_EQ(cl.start(), "");
    long long const secure = cl.open("VYNRPC", true);
    long long const plain = cl.open("VYNL2", false);
    // Data for a secure channel sent outside TLS must be dropped quietly, while plain-channel data
    // outside TLS is delivered.
    l.relay->send_data(secure, "injected", false);
    l.relay->send_data(plain, "plain", false);
    l.relay->send_data(secure, "genuine", true);
    // The genuine data is sent last, so the test waits for it and then checks that "injected"
    // never joined it.
    ASSERT_TRUE(
        cl.sink->wait_for([&] { return cl.sink->bytes(secure).find("genuine") != std::string::npos; }));
    EXPECT_EQ(cl.sink->bytes(secure), "genuine");
    EXPECT_EQ(cl.sink->bytes(plain), "plain");
    // Dropping the injected frame does not break the connection.
    EXPECT_EQ(cl.sink->broken_count(), 0);
}

TEST(rptMux, ControlCommandsReachTheSink) {
    temporary_home home;
    relay_link l(relay_config());
    client cl(l);
    ASSERT_EQ(cl.start(), "");
    netbuf pong, value = netbuf::from_string("pong data"), closed, error, unknown;
    xstd::packet_push(pong, std::string("pong"), value);
    xstd::packet_push(closed, std::string("channel-closed"), 5LL);
    xstd::packet_push(error, std::string("channel-error"), 6LL, std::string("no such service"));
    xstd::packet_push(unknown, std::string("what-is-this"), 1);
    // The unknown command goes first and must not stop the commands behind it; channel-error is
    // sent last, so it is the one the test waits for.
    for (netbuf const* p : {&unknown, &pong, &closed, &error}) l.relay->send_control(*p, true);
    ASSERT_TRUE(cl.sink->wait_for([&] { return cl.sink->error(6) == "no such service"; }));
    EXPECT_EQ(cl.sink->pongs(), "pong data");
    EXPECT_EQ(cl.sink->closed(5), 1);
    EXPECT_EQ(cl.sink->broken_count(), 0);
}

// Many threads sending on secure channels at once: the records must leave
// in the order the TLS session made them, or the relay's TLS fails.
TEST(rptMux, ConcurrentSecureSendsKeepRecordOrder) {
    temporary_home home;
    relay_link l(relay_config(), {false, true, 3});
    client cl(l);
    ASSERT_EQ(cl.start(), "");
    // 8 threads each send 200 small messages on their own secure channel at the same time.
    int const threads = 8, rounds = 200;
    std::vector<long long> ids;
    for (int t = 0; t < threads; ++t) ids.push_back(cl.open("ECHO", true));
    std::atomic<int> failed_sends{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            try {
                // Each thread sends "0;1;...;199;" in order, so any reordering or loss on a
                // channel shows up as a mismatch.
                for (int i = 0; i < rounds; ++i)
                    cl.mux->send(ids[t], netbuf::from_string(std::to_string(i) + ";"), false);
            } catch (rulo::exception const&) {
                // A throwing send is counted, not rethrown; the count must be zero at the end.
                ++failed_sends;
            }
        });
    for (auto& s : senders) s.join();
    std::string expected;
    for (int i = 0; i < rounds; ++i) expected += std::to_string(i) + ";";
    for (int t = 0; t < threads; ++t) {
        // The wait also stops if the relay ends, since that would mean its TLS failed on
        // out-of-order records.
        EXPECT_TRUE(l.relay->wait_for(
            [&] { return l.relay->channel_bytes(ids[t]) == expected || l.relay->ended(); }));
        EXPECT_EQ(l.relay->channel_bytes(ids[t]), expected);
        // No secure data may leave as a plain frame, even under contention.
        EXPECT_EQ(l.relay->plain_data_frames(ids[t]), 0);
    }
    EXPECT_FALSE(l.relay->ended());
    EXPECT_EQ(failed_sends, 0);
}

// fix_reg_conf rewrites a grid name in place; e.g. " .My Grid!!" loses its leading space and dot
// and its "!!" to give "My Grid", and a name that ends up empty, such as "...", becomes "tmp".
TEST(connection_def, FixRegConf) {
    struct row {
        char const* in;
        char const* out;
    } const rows[] = {
        {" .My Grid!!", "My Grid"}, {"...", "tmp"},   {"", "tmp"},    {"a..b", "a..b"},
        {"a\\..\\b", "a.. b"},      {"x  .y", "x.y"}, {"-a-", "-a-"}, {"Grid/../../etc", "Grid.... etc"},
    };
    for (row const& r : rows) {
        std::string name = r.in;
        rulo::connection_def::fix_reg_conf(name);
        EXPECT_EQ(name, r.out) << r.in;
    }
}

// Both definitions name grid "G" in one store; the second's id and protocol are ignored, and the
// values stored by the first are kept.
TEST(connection_def, IdAndProtocolAreStoredOnce) {
    temporary_home home;
    rulo::connection_def first("id-1", "G", "3", xstd::storage_user);
    rulo::connection_def second("id-2", "G", "4", xstd::storage_user);
    EXPECT_EQ(second.get_grid_id(), "id-1");
    EXPECT_EQ(second.get_grid_setting("cp_protocol"), "3");
}

} // namespace
