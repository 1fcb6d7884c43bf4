// The duel's payloads and its ordered record stream: every record arrives
// exactly once and in order however the network loses, reorders and
// doubles datagrams; payloads that fail a check are never read.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "duel.h"
#include "duel_test_link.h"

namespace {

using namespace duel;
using duel_test::script;

// The number n goes into whichever fields the chosen kind carries, so a lost, doubled or swapped
// record shows up when the lists are compared. A restart has no field for it, so two restarts are
// equal.
record random_record(std::mt19937& rng, uint32_t n)
{
    record r;
    switch (rng() % 5) {
    case 0:
        r = {record_type::step, n, dvec2(0.001 * n, 1.0 / (n + 1)), 0.01 * n, 0};
        break;
    case 1:
        r = {record_type::apple_eaten, 0, {}, 0, n};
        break;
    // Neighbouring values of n differ here by only 1e-9, finer than the steps of about 3e-8 a
    // float has near 0.25, so the coordinate has to travel as a double.
    case 2:
        r = {record_type::new_apple, 0, dvec2(0.5, 0.25 + 1e-9 * n), 0, n};
        break;
    case 3:
        r = {record_type::restart, 0, {}, 0, 0};
        break;
    default:
        r = {record_type::score, 0, {}, 0, n};
        break;
    }
    return r;
}

class StreamUnderScript : public testing::TestWithParam<script> {};

TEST_P(StreamUnderScript, EveryRecordArrivesOnceAndInOrder)
{
    const script& s = GetParam();
    auto net = std::make_unique<duel_test::link>(s);
    // Record kinds and burst sizes follow from the script's seed, so a failing script fails the
    // same way on the next run.
    std::mt19937 rng(s.seed * 7 + 1);
    std::vector<record> sent[2];
    const double tick_ms = 1000.0 / tickrate;
    // Side 1 starts a third of a tick later, so the two directions interleave instead of starting
    // in the same millisecond.
    double next_send[2] = {0, tick_ms / 3};
    // Ten seconds of traffic under the script, then two seconds of a clean
    // network with nothing new, so the last records can get through.
    for (int ms = 0; ms < 12000; ++ms) {
        if (ms == 10000)
            net->heal();
        for (int side = 0; side < 2; ++side) {
            if (ms < next_send[side])
                continue;
            // Adding the fractional tick to the due time, not to ms, keeps rounding from piling
            // up: with a tick of 16.67 ms the sends fall at 0, 17 and 34.
            next_send[side] += tick_ms;
            if (ms < 10000) {
                // A step every tick and now and then a burst of events.
                const int n = rng() % 10 == 0 ? 1 + static_cast<int>(rng() % 6) : 1;
                for (int i = 0; i < n; ++i) {
                    // The size of the list before the push is the record's index in this side's
                    // stream, so each side numbers its records from 0.
                    const record r = random_record(rng, static_cast<uint32_t>(sent[side].size()));
                    // A push fails when the ring is full, so this also checks that the backlog
                    // built up during an outage still fits.
                    ASSERT_TRUE(stream_push(net->end(side).out, r));
                    sent[side].push_back(r);
                }
            }
            // Sending goes on through the last two seconds although nothing new is pushed, because
            // waiting records and acknowledgements travel only in these packets.
            net->send(side, ms);
        }
        net->deliver(ms);
        net->acks();
    }
    for (int side = 0; side < 2; ++side) {
        // What side 0 sent is looked for at end 1 and the other way round. Comparing whole lists
        // catches a gap, a repeat and a wrong order at once.
        EXPECT_EQ(net->end(1 - side).got, sent[side]) << s.name << ": records from side " << side;
        // Arrival alone is not enough: the sender must also have learned of it, or the record
        // would stay in its ring and in time fill it.
        EXPECT_TRUE(net->end(side).out.pending.empty())
            << s.name << ": side " << side << " still waits for " << net->end(side).out.pending.size() << " records";
    }
    EXPECT_EQ(net->rejected_payloads(), 0);
    EXPECT_LE(net->largest_datagram(), max_datagram);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. The outage from 3000 to 4500 ms spans more than 32 sends only while tickrate is
// above about 21; a lower rate needs a longer one.
INSTANTIATE_TEST_SUITE_P(
    Scripts, StreamUnderScript,
    testing::Values(script{"perfect", 0, 0, 1, 1},
                    script{"relay_like", 0.10, 0.02, 20, 60, false, -1, -1, 2},
                    script{"heavy_loss_and_reordering", 0.40, 0.10, 5, 200, false, -1, -1, 3},
                    script{"every_other_doubled", 0, 0.5, 1, 30, false, -1, -1, 4},
                    script{"reversed_blocks", 0.05, 0.05, 1, 1, true, -1, -1, 5},
                    // Nothing for longer than the 32 packets the
                    // acknowledgement bits cover.
                    script{"outage_past_the_ack_window", 0.05, 0.02, 20, 60, false, 3000, 4500, 6}),
    [](const testing::TestParamInfo<script>& p) { return std::string(p.param.name); });

TEST(DuelStream, APacketNeverOutgrowsTheDatagramLimitWhateverWaits)
{
    stream_sender s;
    for (uint32_t i = 0; i < record_ring::capacity; ++i)
        ASSERT_TRUE(stream_push(s, {record_type::step, i, dvec2(0.5, 0.5), 1.0, 0}));
    // With capacity records waiting the next push is refused, whatever its kind, and the caller
    // has to handle the false.
    EXPECT_FALSE(stream_push(s, {record_type::restart, 0, {}, 0, 0}));
    session_keys keys{7, {}};
    uint8_t bytes[max_payload];
    uint32_t end_id = 0;
    // Only the front of the backlog fits. end_id comes back as the id after the last record
    // written, and since ids start at 0 here it equals the count checked below.
    const std::size_t n = encode_state(bytes, keys, 0, s, end_id);
    EXPECT_LE(n + sizeof(PacketHeader), max_datagram);
    EXPECT_GT(end_id, 30u);  // still a useful share of the backlog
    payload p;
    ASSERT_EQ(decode_payload(std::span<const uint8_t>(bytes, n), &keys, p), verdict::ok);
    EXPECT_EQ(p.first_id, 0u);
    EXPECT_EQ(p.count, end_id);
}

// ---------------------------------------------------------------------------
// Payload checks

struct payloads {
    session_keys keys{0x12345678, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    std::vector<uint8_t> state;
    std::vector<uint8_t> accept;
    std::vector<uint8_t> hello;
    std::vector<record> records;

    payloads()
    {
        stream_sender s;
        records = {{record_type::step, 17, dvec2(0.25, 0.75), -2.5, 0},
                   {record_type::apple_eaten, 0, {}, 0, 3},
                   {record_type::new_apple, 0, dvec2(1.1, 0.2), 0, 4},
                   {record_type::restart, 0, {}, 0, 0},
                   {record_type::score, 0, {}, 0, 9}};
        for (const record& r : records)
            stream_push(s, r);
        // With 0 as its argument this leaves all five records waiting; the read-back test counts
        // on finding every one of them in the state payload.
        s.pending.pop_front(0);
        uint8_t b[max_payload];
        uint32_t end_id = 0;
        // The encoder fills b before assign copies from it, so the same buffer can serve the next
        // payload.
        state.assign(b, b + encode_state(b, keys, 4242, s, end_id));
        accept.assign(b, b + encode_accept(b, keys, 0xfeedfacecafebeefULL));
        hello.assign(b, b + encode_hello(b, 0xfeedfacecafebeefULL));
    }
};

TEST(DuelPayload, EachKindReadsBackAsWritten)
{
    payloads w;
    payload p;
    ASSERT_EQ(decode_payload(w.state, &w.keys, p), verdict::ok);
    EXPECT_EQ(p.k, kind::state);
    EXPECT_EQ(p.sender_ms, 4242u);
    ASSERT_EQ(p.count, w.records.size());
    for (std::size_t i = 0; i < p.count; ++i)
        EXPECT_EQ(p.records[i], w.records[i]) << "record " << i;

    // An accept is read without keys because it is what delivers the session and the key; a hello
    // comes earlier still.
    ASSERT_EQ(decode_payload(w.accept, nullptr, p), verdict::ok);
    EXPECT_EQ(p.k, kind::accept);
    EXPECT_EQ(p.session, w.keys.session);
    EXPECT_EQ(p.key, w.keys.key);
    EXPECT_EQ(p.nonce, 0xfeedfacecafebeefULL);

    ASSERT_EQ(decode_payload(w.hello, nullptr, p), verdict::ok);
    EXPECT_EQ(p.k, kind::hello);
    EXPECT_EQ(p.nonce, 0xfeedfacecafebeefULL);
}

TEST(DuelPayload, AnyChangedBitOfAStateOrAnAcceptIsRefused)
{
    payloads w;
    for (std::vector<uint8_t>* bytes : {&w.state, &w.accept}) {
        for (std::size_t i = 0; i < bytes->size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<uint8_t> b = *bytes;
                b[i] ^= static_cast<uint8_t>(1 << bit);
                payload p;
                // Only a refusal is asked for, not a particular verdict, since the flipped bit may
                // land in a part that a different check covers.
                EXPECT_NE(decode_payload(b, &w.keys, p), verdict::ok) << "byte " << i << " bit " << bit;
            }
        }
    }
}

TEST(DuelPayload, EachCheckHasItsVerdict)
{
    payloads w;
    session_keys earlier = w.keys;
    earlier.session -= 1;
    session_keys other_key = w.keys;
    other_key.key[0] ^= 1;
    std::vector<uint8_t> foreign = w.state;
    foreign[0] ^= 0xFF;
    std::vector<uint8_t> old_version = w.state;
    // Byte 5 is taken to hold the version, so a change to the layout before it must move this
    // index. Despite the variable's name, the value is one above the current version.
    old_version[5] = version + 1;
    std::vector<uint8_t> truncated(w.state.begin(), w.state.begin() + 15);
    std::vector<uint8_t> tiny(w.state.begin(), w.state.begin() + 5);
    std::vector<uint8_t> long_hello = w.hello;
    long_hello.push_back(0);
    struct row {
        const char* what;
        const std::vector<uint8_t>* bytes;
        const session_keys* keys;
        verdict expected;
    } rows[] = {
        {"shorter than any payload", &tiny, &w.keys, verdict::too_short},
        {"a state cut short", &truncated, &w.keys, verdict::too_short},
        {"another program's bytes", &foreign, &w.keys, verdict::foreign},
        {"another version", &old_version, &w.keys, verdict::foreign},
        {"an earlier session", &w.state, &earlier, verdict::stale_session},
        {"a state before any session", &w.state, nullptr, verdict::stale_session},
        {"another key", &w.state, &other_key, verdict::bad_tag},
        {"a greeting with extra bytes", &long_hello, nullptr, verdict::malformed},
    };
    // Each row spoils one thing and leaves the rest valid, so the verdict points to a single
    // check.
    for (const row& r : rows) {
        payload p;
        EXPECT_EQ(decode_payload(*r.bytes, r.keys, p), r.expected) << r.what;
    }
}

TEST(DuelPayload, RecordsThatCannotBeASnakesAreRefusedEvenWithTheRightTag)
{
    session_keys keys{1, {}};
    // 1e300 is finite, so a test for NaN and infinity alone would let it through; the decoder must
    // also limit the range. The tag is right, so the verdict has to be malformed, not bad_tag.
    for (double bad : {std::nan(""), HUGE_VAL, 1e300}) {
        stream_sender s;
        stream_push(s, {record_type::step, 1, dvec2(0.5, bad), 0, 0});
        uint8_t b[max_payload];
        uint32_t end_id = 0;
        const std::size_t n = encode_state(b, keys, 0, s, end_id);
        payload p;
        EXPECT_EQ(decode_payload(std::span<const uint8_t>(b, n), &keys, p), verdict::malformed) << bad;
    }
}

// ---------------------------------------------------------------------------
// Arguments

TEST(DuelArguments, AcceptsTheTwoFormsAndNothingElse)
{
    // The ports 0 and 65536 lie just outside the valid range of 1 to 65535. These lists have no
    // null pointer at the end, unlike main's argv, so the parser must stop at the count.
    struct row {
        std::vector<const char*> argv;
        bool ok;
    } rows[] = {
        {{"snake_duel", "host", "4000"}, true},
        {{"snake_duel", "--trace", "join", "127.0.0.1:4000"}, true},
        {{"snake_duel"}, false},
        {{"snake_duel", "host"}, false},
        {{"snake_duel", "host", "0"}, false},
        {{"snake_duel", "host", "65536"}, false},
        {{"snake_duel", "host", "12ab"}, false},
        {{"snake_duel", "join", "127.0.0.1"}, false},
        {{"snake_duel", "join", "127.0.0.256:4000"}, false},
        {{"snake_duel", "join", "127.0.1:4000"}, false},
        {{"snake_duel", "join", "1.2.3.4.5:4000"}, false},
        {{"snake_duel", "serve", "4000"}, false},
        {{"snake_duel", "host", "4000", "extra"}, false},
        {{"snake_duel", "--verbose", "host", "4000"}, false},
    };
    for (const row& r : rows) {
        arguments a;
        EXPECT_EQ(parse_arguments(static_cast<int>(r.argv.size()), r.argv.data(), a), r.ok)
            << (r.argv.size() > 2 ? r.argv[r.argv.size() - 1] : "(short)");
    }
    arguments a;
    const char* join[] = {"snake_duel", "--trace", "join", "10.1.2.3:4567"};
    ASSERT_TRUE(parse_arguments(4, join, a));
    EXPECT_TRUE(a.trace);
    EXPECT_EQ(a.r, role::join);
    EXPECT_EQ(a.port, 4567);
    // The address bytes are kept in the order they are written, the first number at index 0.
    EXPECT_EQ(a.ip[0], 10);
    EXPECT_EQ(a.ip[3], 3);
}

TEST(DuelTrace, LineHasTheDocumentedForm)
{
    trace_values v;
    v.t_ms = 123456;
    v.r = role::join;
    v.state = link_state::playing;
    v.self = dvec2(0.5, 0.25);
    v.has_peer = true;
    v.peer = dvec2(1.0 / 3, 0.125);
    v.score_self = 2;
    v.score_peer = 11;
    // 84.25 is exact in binary and lies halfway between two printed values; the expected 84.2 is
    // the half-to-even result, where rounding halves up would give 84.3.
    v.rtt_ms = 84.25;
    char line[256];
    const std::size_t n = format_trace(line, v);
    // The string is built from the returned length, so n must count the newline but not a
    // terminating zero. The apple was never set, which prints as dashes.
    EXPECT_EQ(std::string(line, n), "duel t_ms=123456 role=join state=playing self=0.500000,0.250000 "
                                    "peer=0.333333,0.125000 apple=-,- score=2:11 rtt_ms=84.2\n");
}

}  // namespace
