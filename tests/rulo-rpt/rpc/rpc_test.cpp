// The packet layer and the RPC wrapper, against a raw peer that writes and
// reads the wire text itself, and against a second wrapper, over the
// in-memory pair with its delivery thread and random cuts.
#include "rulo-rpt/rpc/rpcWrapper.h"
#include "rulo-rpt/rpc/rptPacket.h"
#include "rulo/executor.h"
#include "rulo/scheduler.h"
#include "tests/rulo-rpt/rpc/rpc_stand.h"
#include "tests/support/framework_env.h"
#include "tests/support/memory_transport.h"
#include "tests/support/recording_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using rpc_stand::rpc_end;
using rpc_stand::rpc_sink;
using test_support::memory_transport_pair;
using test_support::recording_sink;
using test_support::thrown;

// Random piece sizes plus the delivery thread make the wrapper see packets split and joined at
// arbitrary points, and each test passes its own seed, so the cuts differ from test to test.
memory_transport_pair::options cut_and_threaded(unsigned seed) {
    memory_transport_pair::options o;
    o.random_pieces = true;
    o.threaded = true;
    o.seed = seed;
    return o;
}

// The wire framing as the tests write it: the payload's length in decimal, a newline, then the
// payload bytes. For example, framed("1\nalpha") gives "7\n1\nalpha", since "1", "\n" and "alpha"
// are 1 + 1 + 5 bytes.
std::string framed(std::string const& payload) {
    return std::to_string(payload.size()) + "\n" + payload;
}

bool has(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

// A wrapper on end a, the test speaking the wire text on end b.
struct raw_peer {
    // Members are built in declaration order, so pair exists before end is made on pair.a. The
    // recording sink on pair.b collects every byte the wrapper writes, so tests can compare the
    // wire text exactly.
    explicit raw_peer(unsigned seed) : pair(cut_and_threaded(seed)), end(pair.a), wire(new recording_sink) {
        pair.b->set_sink(wire);
    }
    // Closing end here runs before any member is destroyed, while pair still exists under it.
    ~raw_peer() { end.close(); }
    // The payload goes out framed from end b, so the wrapper receives it as one packet, however
    // the transport cuts it.
    void say(std::string const& payload) { pair.b->send(netbuf::from_string(framed(payload))); }
    memory_transport_pair pair;
    rpc_end end;
    rulo::object<recording_sink> wire;
};

// A call goes out as "<id>\n<body>" and a reply comes back as "result <id>\n<body>". Ids start at
// 1 and rise by one per call. Replies are matched by id, not by arrival order.
TEST(Rpc, CallsAreNumberedAndRepliesInAnyOrderFindTheirCalls) {
    raw_peer peer(1);
    unsigned int id1 = 0, id2 = 0;
    auto first = peer.end.wrapper->async_call(netbuf::from_string("alpha"), &id1);
    auto second = peer.end.wrapper->async_call(netbuf::from_string("beta"), &id2);
    EXPECT_EQ(id1, 1u);
    EXPECT_EQ(id2, 2u);
    std::string const calls = framed("1\nalpha") + framed("2\nbeta");
    // Delivery runs on another thread, so the test waits for the full length before comparing.
    ASSERT_TRUE(peer.wire->wait_for_bytes(calls.size()));
    EXPECT_EQ(peer.wire->bytes(), calls);

    peer.say("result 2\nfor beta");
    peer.say("result 1\nfor alpha");
    EXPECT_EQ(peer.end.wrapper->async_call_ret(second).to_string(), "for beta");
    EXPECT_EQ(peer.end.wrapper->async_call_ret(first).to_string(), "for alpha");
    EXPECT_EQ(peer.end.wrapper->pending_count(), 0u);
}

TEST(Rpc, PingGoesBothWays) {
    raw_peer peer(2);
    peer.end.wrapper->ping();
    // An outgoing ping is a reply to id 0 with an empty body, "result 0\n" framed.
    ASSERT_TRUE(peer.wire->wait_for_bytes(framed("result 0\n").size()));
    EXPECT_EQ(peer.wire->bytes(), framed("result 0\n"));
    // The same text arriving from the peer is reported to the sink as a ping, not as a reply to a
    // call.
    peer.say("result 0\n");
    ASSERT_TRUE(peer.end.sink->wait_for_pings(1));

    // And between two wrappers.
    memory_transport_pair pair(cut_and_threaded(3));
    rpc_end a(pair.a), b(pair.b);
    a.wrapper->ping();
    b.wrapper->ping();
    EXPECT_TRUE(b.sink->wait_for_pings(1));
    EXPECT_TRUE(a.sink->wait_for_pings(1));
    // Closing one wrapper is seen by the other side's sink as a break.
    EXPECT_TRUE(a.close());
    EXPECT_TRUE(b.sink->wait_for_broken());
}

TEST(Rpc, EveryIncomingCallGetsExactlyOneReply) {
    struct row {
        rpc_sink::mode how;
        std::string reply;
    };
    // Whatever the sink does with the call, the wire must carry exactly one "result 42" frame.
    // Dropping the reply object still sends one with an empty body, and a second answer sends
    // nothing more.
    row const rows[] = {
        {rpc_sink::answer, framed("result 42\nre:question")},
        {rpc_sink::drop, framed("result 42\n")}, // the dropped reply object answers empty
        {rpc_sink::answer_twice, framed("result 42\nfirst")},
    };
    unsigned seed = 10;
    for (row const& r : rows) {
        SCOPED_TRACE(int(r.how));
        // Each row gets a fresh peer and its own seed, so wire bytes from one row cannot mix into
        // the next.
        raw_peer peer(seed++);
        peer.end.sink->how = r.how;
        peer.say("42\nquestion");
        ASSERT_TRUE(peer.wire->wait_for_bytes(r.reply.size()));
        // A late second reply would be behind the first: send a ping after it
        // and see that nothing came between.
        peer.end.wrapper->ping();
        ASSERT_TRUE(peer.wire->wait_for_bytes(r.reply.size() + framed("result 0\n").size()));
        EXPECT_EQ(peer.wire->bytes(), r.reply + framed("result 0\n"));
        // The call's body reaches the sink once, without its id line.
        EXPECT_EQ(peer.end.sink->bodies(), std::vector<std::string>{"question"});
        if (r.how == rpc_sink::answer_twice) {
            // The second send fails inside the sink, and the sink keeps the error text it got.
            EXPECT_TRUE(has(peer.end.sink->second_send(), "Error in 'send'"));
        }
    }
}

// Both wrappers call and answer at the same time, 1000 calls each way. The test checks that bodies
// and replies keep their sending order even though events run on the scheduler pool.
TEST(Rpc, ThousandCallsEachWayArriveInStreamOrderThroughTheSchedulerPool) {
    memory_transport_pair pair(cut_and_threaded(4));
    rpc_end a(pair.a), b(pair.b);
    int const n = 1000;
    auto caller = [](rpc_end& from, std::string const& tag) {
        std::vector<rulo::object<rulo::rpcWrapper::sCall>> calls;
        for (int i = 0; i < n; ++i)
            calls.push_back(from.wrapper->async_call(netbuf::from_string(tag + std::to_string(i))));
        std::vector<std::string> replies;
        // The caller waits on every reply with this limit, 30 in the same units as the one-second
        // limit used further down.
        long limit = 30;
        for (auto& c : calls) replies.push_back(from.wrapper->async_call_ret(c, &limit).to_string());
        return replies;
    };
    std::vector<std::string> from_b;
    // b's calls run on their own thread, so traffic flows both ways at once instead of one side
    // finishing first.
    std::thread other([&] { from_b = caller(b, "b"); });
    std::vector<std::string> const from_a = caller(a, "a");
    other.join();

    std::vector<std::string> sent_a, sent_b, replies_a, replies_b;
    for (int i = 0; i < n; ++i) {
        sent_a.push_back("a" + std::to_string(i));
        sent_b.push_back("b" + std::to_string(i));
        replies_a.push_back("re:a" + std::to_string(i));
        replies_b.push_back("re:b" + std::to_string(i));
    }
    // Each side's sink saw the other side's bodies in the exact order they were sent.
    EXPECT_EQ(b.sink->bodies(), sent_a);
    EXPECT_EQ(a.sink->bodies(), sent_b);
    EXPECT_EQ(from_a, replies_a);
    EXPECT_EQ(from_b, replies_b);
    // Every call was answered and collected, so neither wrapper is left holding a pending entry.
    EXPECT_EQ(a.wrapper->pending_count() + b.wrapper->pending_count(), 0u);
    EXPECT_TRUE(a.close());
    EXPECT_TRUE(b.sink->wait_for_broken());
}

// Packets reach the sink in stream order and the end comes after the last of
// them, although the events run on a pool of several threads.
TEST(Rpc, PacketEventsKeepStreamOrderAndBrokenComesLast) {
    for (unsigned seed : {5u, 6u, 7u}) {
        memory_transport_pair pair(cut_and_threaded(seed));
        // The sinks are set and the transport is attached before start, so no event can arrive
        // with nothing attached to take it.
        rulo::object<rulo::rptPacket> packet(new rulo::rptPacket(rulo::scheduler_pool()));
        rulo::object<recording_sink> upper(new recording_sink);
        packet->set_sink(upper);
        pair.a->set_sink(packet);
        packet->start(pair.a);
        std::string expect;
        for (int i = 0; i < 2000; ++i) {
            std::string const p = std::to_string(i) + ",";
            expect += p;
            pair.b->send(netbuf::from_string(framed(p)));
        }
        // The disconnect is queued behind all 2000 frames, so the break must reach the sink after
        // every one of them.
        pair.b->disconnect();
        ASSERT_TRUE(upper->wait_for_broken());
        EXPECT_EQ(upper->bytes(), expect);
        // The break is reported once, and nothing reaches the sink after it.
        EXPECT_EQ(upper->broken_count(), 1);
        EXPECT_EQ(upper->events_after_broken(), 0);
    }
}

// Packets that arrive before the layer above is attached wait for it.
TEST(Rpc, PacketsBeforeTheSinkWaitForIt) {
    memory_transport_pair pair;
    rulo::object<rulo::rptPacket> packet(new rulo::rptPacket(rulo::scheduler_pool()));
    pair.a->set_sink(packet);
    packet->start(pair.a);
    // The "OK\n" line between the two frames gives the layer above no bytes, as the expected
    // "earlylater" shows.
    pair.b->send(netbuf::from_string(framed("early") + "OK\n" + framed("later")));
    rulo::object<recording_sink> upper(new recording_sink);
    packet->set_sink(upper);
    // Ten bytes are the two payloads "early" and "later", five bytes each.
    ASSERT_TRUE(upper->wait_for_bytes(10));
    EXPECT_EQ(upper->bytes(), "earlylater");
    packet->disconnect();
    ASSERT_TRUE(upper->wait_for_broken());
}

TEST(Rpc, TimedOutCallsLeaveNoPendingEntry) {
    raw_peer peer(8);
    long one_second = 1;
    // A call with a one-second limit and no reply throws, and removes its own pending entry.
    EXPECT_TRUE(has(thrown([&] { peer.end.wrapper->call(netbuf::from_string("x"), nullptr, &one_second); }),
                    "Error in 'call'"));
    EXPECT_EQ(peer.end.wrapper->pending_count(), 0u);

    unsigned int id = 0;
    auto c = peer.end.wrapper->async_call(netbuf::from_string("y"), &id);
    EXPECT_EQ(peer.end.wrapper->pending_count(), 1u);
    // async_call_ret's timeout also removes the entry that async_call added.
    EXPECT_TRUE(
        has(thrown([&] { peer.end.wrapper->async_call_ret(c, &one_second); }), "Error in 'async_call_ret'"));
    EXPECT_EQ(peer.end.wrapper->pending_count(), 0u);

    // The late reply is ignored, and the channel still works.
    peer.say("result " + std::to_string(id) + "\nlate");
    auto next = peer.end.wrapper->async_call(netbuf::from_string("z"), &id);
    peer.say("result " + std::to_string(id) + "\nin time");
    EXPECT_EQ(peer.end.wrapper->async_call_ret(next, &one_second).to_string(), "in time");
}

TEST(Rpc, RepliesWithUnreadableIdsAreIgnored) {
    raw_peer peer(9);
    unsigned int id = 0;
    auto c = peer.end.wrapper->async_call(netbuf::from_string("q"), &id);
    ASSERT_EQ(id, 1u);
    // Each would complete call 1, or count as a ping, if read leniently.
    for (std::string const header :
         {"result 1x", "result x1", "result -1", "result +1", "result  1", "result 01 ", "result ", "result",
          "result 4294967297", "result 00000000001", "result 0x0", "result 0 "})
        peer.say(header + "\nwrong");
    peer.say("result 1\nright");
    EXPECT_EQ(peer.end.wrapper->async_call_ret(c).to_string(), "right");
    // No ping was counted, so "result 0 " and "result 0x0" were ignored rather than read as id 0.
    EXPECT_EQ(peer.end.sink->pings(), 0);
    EXPECT_EQ(peer.end.sink->broken_count(), 0);
}

TEST(Rpc, MalformedLengthLinesEndTheChannel) {
    std::string const bad[] = {"-5\nhello",    "abc\n",      "12345678901\n",
                               "2147483648\n", "67108865\n", std::string(20, '7'),
                               "5 \nhello",    "\nx"};
    unsigned seed = 20;
    for (std::string const& input : bad) {
        SCOPED_TRACE(input);
        raw_peer peer(seed++);
        auto c = peer.end.wrapper->async_call(netbuf::from_string("q"));
        // The "OK\n" line is accepted first, so the break comes from the bad length line that
        // follows it.
        peer.pair.b->send(netbuf::from_string("OK\n" + input));
        ASSERT_TRUE(peer.end.sink->wait_for_broken());
        // A bad length line closes the transport itself, not just the wrapper's state.
        EXPECT_TRUE(peer.wire->wait_for_broken()); // the peer saw the hang-up
        // After a break, a call still waiting, a new call and a ping all throw.
        EXPECT_TRUE(has(thrown([&] { peer.end.wrapper->async_call_ret(c); }), "Error in 'async_call_ret'"));
        EXPECT_TRUE(has(thrown([&] { peer.end.wrapper->async_call(netbuf()); }), "Error in 'async_call'"));
        EXPECT_TRUE(has(thrown([&] { peer.end.wrapper->ping(); }), "Error in 'ping'"));
        EXPECT_EQ(peer.end.sink->broken_count(), 1);
    }
}

TEST(Rpc, ABreakWakesAWaitingCallerButKeepsARepliedOne) {
    raw_peer peer(30);
    auto replied = peer.end.wrapper->async_call(netbuf::from_string("a"));
    auto waiting = peer.end.wrapper->async_call(netbuf::from_string("b"));
    std::string waiter_error;
    // The waiter blocks on the unanswered call until the break wakes it with an error.
    std::thread waiter([&] { waiter_error = thrown([&] { peer.end.wrapper->async_call_ret(waiting); }); });
    peer.say("result 1\nanswer");
    peer.pair.break_link();
    ASSERT_TRUE(peer.end.sink->wait_for_broken());
    waiter.join();
    EXPECT_TRUE(has(waiter_error, "Error in 'async_call_ret'"));
    // A reply that arrived before the break stays available, and collecting it clears the last
    // pending entry.
    EXPECT_EQ(peer.end.wrapper->async_call_ret(replied).to_string(), "answer");
    EXPECT_EQ(peer.end.wrapper->pending_count(), 0u);
    EXPECT_EQ(peer.end.sink->broken_count(), 1);
}

} // namespace

// An executor that keeps what it is given until the test lets it run.
struct held_executor {
    // Each runnable is only stored under the lock, and nothing runs until release is called.
    void execute(rulo::runnable const& r) {
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back(r);
    }
    // The queue is swapped out under the lock and run outside it. A runnable that queues more work
    // then does not block on the non-recursive mutex, and that new work waits for the next
    // release.
    void release() {
        std::vector<rulo::runnable> now;
        {
            std::lock_guard<std::mutex> lock(mutex);
            now.swap(held);
        }
        for (auto const& r : now) r.run_and_delete();
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return held.size();
    }
    std::mutex mutex;
    std::vector<rulo::runnable> held;
};

// A reply whose caller waits reaches it on the receiving thread, with no
// executor run; behind a queued incoming call it waits its turn.
TEST(Rpc, AWaitedReplySkipsTheExecutorUnlessSomethingIsQueuedBeforeIt) {
    held_executor pool;
    memory_transport_pair pair;
    // The packet layer posts its events to the held executor, so queued events run only when the
    // test releases them.
    rulo::object<rulo::rptPacket> packet(new rulo::rptPacket(rulo::executor_f<held_executor>::make(&pool)));
    rulo::object<rpc_sink> sink(new rpc_sink);
    rulo::object<rulo::rpcWrapper> wrapper(new rulo::rpcWrapper(packet, sink));
    packet->set_sink(wrapper);
    pair.a->set_sink(packet);
    packet->start(pair.a);

    auto call = wrapper->async_call(netbuf::from_string("alpha"));
    pair.b->send(netbuf::from_string(framed("result 1\nfor alpha")));
    long timeout = 30;
    EXPECT_EQ(wrapper->async_call_ret(call, &timeout).to_string(), "for alpha");
    // Nothing was queued, so the awaited reply was delivered on the receiving thread without the
    // executor.
    EXPECT_EQ(pool.count(), 0u);

    // An incoming call is queued first: the reply behind it must not overtake it.
    sink->how = rpc_sink::hold;
    auto second = wrapper->async_call(netbuf::from_string("beta"));
    pair.b->send(netbuf::from_string(framed("7\nincoming") + framed("result 2\nfor beta")));
    // The incoming call waits in the executor, and the reply framed behind it is held back too, so
    // the call stays pending.
    EXPECT_EQ(pool.count(), 1u);
    EXPECT_EQ(wrapper->pending_count(), 1u);
    // A close on this side waits for the incoming call to be handed on.
    EXPECT_FALSE(packet->wait_handed_on(std::chrono::milliseconds(0)));
    pool.release();
    // Once the queued call has run, it counts as handed on without any wait.
    EXPECT_TRUE(packet->wait_handed_on(std::chrono::milliseconds(0)));
    EXPECT_EQ(sink->bodies(), std::vector<std::string>{"incoming"});
    EXPECT_EQ(wrapper->async_call_ret(second, &timeout).to_string(), "for beta");
    // A reply nobody waits for, and a ping, still go the usual way.
    pair.b->send(netbuf::from_string(framed("result 9\nlate") + framed("result 0\n")));
    pool.release();
    EXPECT_EQ(sink->pings(), 1);
    sink->take_held();
    packet->disconnect();
    // The break is also queued on the executor, so it reaches the sink only with this release.
    pool.release();
    EXPECT_EQ(sink->broken_count(), 1);
}
