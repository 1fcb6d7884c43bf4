// The duel's wire: two sides that exchange only their messages over a bad
// network end with the same match, prove it with their checksums, and
// take nothing from a message that is not well formed.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "link.h"

namespace {

duel::start_message start(uint64_t seed) { return {seed, duel::winning_score}; }

struct in_flight {
    double at;
    std::vector<uint8_t> bytes;
};

// Both sides at 60 frames a second; each way a datagram is lost with
// chance `loss` and otherwise arrives `delay` seconds (+- 30 %) later.
TEST(DuelLink, TwoSidesOverABadNetworkAgree)
{
    for (const double loss : {0.0, 0.1, 0.3}) {
        for (const double delay : {0.01, 0.075, 0.2}) {
            std::mt19937_64 rng(static_cast<uint64_t>(loss * 100 + delay * 1000));
            std::array<std::unique_ptr<duel::match_link>, 2> side{std::make_unique<duel::match_link>(start(77), 0, 0.0),
                                                                 std::make_unique<duel::match_link>(start(77), 1, 0.0)};
            std::array<std::deque<in_flight>, 2> to;  // to[p]: datagrams on their way to side p
            std::array<uint64_t, 2> compared{};
            double now = 0;
            for (int frame = 0; frame < 2400; ++frame) {
                now += 1.0 / 60;
                for (int p = 0; p < 2; ++p) {
                    for (auto it = to[p].begin(); it != to[p].end();) {
                        if (it->at <= now) {
                            ASSERT_TRUE(side[p]->receive(it->bytes, now));
                            it = to[p].erase(it);
                        } else {
                            ++it;
                        }
                    }
                    // Each player's pointer wanders: the other's guesses go wrong.
                    const double a = frame * (p ? 0.031 : 0.017);
                    side[p]->run(now, duel::quantize(dvec2(0.667 + 0.5 * std::sin(a), 0.5 + 0.4 * std::cos(a * 1.3)),
                                                     false));
                    duel::match_link::confirmed_tick c;
                    while (side[p]->next_confirmed(c)) {
                    }
                    uint8_t msg[duel::max_message];
                    const std::size_t n = side[p]->outgoing(msg, now);
                    ASSERT_GT(n, 0u);
                    ASSERT_LE(n, duel::max_message);
                    if (!std::bernoulli_distribution(loss)(rng))
                        to[1 - p].push_back(
                            {now + delay * std::uniform_real_distribution<double>(0.7, 1.3)(rng), {msg, msg + n}});
                }
            }
            for (int p = 0; p < 2; ++p) {
                SCOPED_TRACE(testing::Message() << "loss " << loss << ", delay " << delay << ", side " << p);
                EXPECT_FALSE(side[p]->sums().out_of_sync);
                EXPECT_EQ(side[p]->sums().compared, side[p]->sums().equal);
                compared[p] = side[p]->sums().compared;
                // Forty seconds of frames: nearly every checksum compared.
                EXPECT_GE(compared[p], 30u);
                EXPECT_GE(side[p]->sim().tick(), 2300u);
                EXPECT_LE(side[p]->sim().deepest(), duel::max_prediction);
                // The round trip leaves out how long the other side held
                // the answer; what stays is the way there and back, each
                // read at the next frame.
                EXPECT_GT(side[p]->rtt_ms(), 2000 * delay * 0.7);
                EXPECT_LT(side[p]->rtt_ms(), 2000 * delay * 1.3 + 2000.0 / 60);
            }
        }
    }
}

TEST(DuelLink, ADifferentChecksumIsOutOfSyncAtItsTick)
{
    // Side 1 reports a wrong checksum for state 60; everything else is
    // true, so side 0 finds the difference at exactly that tick.
    std::array<std::unique_ptr<duel::match_link>, 2> side{std::make_unique<duel::match_link>(start(3), 0, 0.0),
                                                         std::make_unique<duel::match_link>(start(3), 1, 0.0)};
    double now = 0;
    for (int frame = 0; frame < 200 && !side[0]->sums().out_of_sync; ++frame) {
        now += 1.0 / 60;
        for (int p = 0; p < 2; ++p) {
            side[p]->run(now, duel::quantize(dvec2(0.3 + 0.1 * p, 0.5), false));
            duel::match_link::confirmed_tick c;
            while (side[p]->next_confirmed(c)) {
            }
            uint8_t msg[duel::max_message];
            const std::size_t n = side[p]->outgoing(msg, now);
            duel::inputs_message m;
            ASSERT_TRUE(duel::decode_inputs({msg, n}, m));
            if (p == 1 && m.has_sum)
                m.sum ^= 1;
            side[1 - p]->receive({msg, duel::encode_inputs(msg, m)}, now);
        }
    }
    ASSERT_TRUE(side[0]->sums().out_of_sync);
    EXPECT_EQ(*side[0]->sums().out_of_sync, 60u);
    EXPECT_EQ(side[0]->sums().equal, 0u);
}

TEST(DuelLink, MalformedMessagesAreRefusedWhole)
{
    duel::inputs_message m;
    m.ack = 3;
    m.now = 9;
    m.first = 2;
    m.count = 2;
    m.inputs[0] = duel::quantize(dvec2(0.1, 0.2), false);
    m.inputs[1] = duel::quantize(dvec2(0.3, 0.4), true);
    m.has_sum = true;
    m.sum_n = 60;
    m.sum = 0x1234;
    uint8_t buf[duel::max_message];
    const std::size_t n = duel::encode_inputs(buf, m);
    const std::vector<uint8_t> good(buf, buf + n);
    duel::inputs_message out;
    ASSERT_TRUE(duel::decode_inputs(good, out));
    EXPECT_EQ(out.inputs[1], m.inputs[1]);
    EXPECT_EQ(out.sum, m.sum);

    struct bad {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<bad> cases{{"empty", {}}, {"cut in the inputs", {good.begin(), good.begin() + 20}},
                           {"cut in the checksum", {good.begin(), good.end() - 1}}};
    std::vector<uint8_t> b = good;
    b[0] = duel::message_start;
    cases.push_back({"another kind", b});
    b = good;
    b[duel::inputs_header - 1] = 200;  // more inputs than a message may carry
    cases.push_back({"too many inputs", b});
    b = good;
    b[duel::inputs_header + 2 * duel::input_bytes] = 2;  // two checksums
    cases.push_back({"two checksums", b});
    b = good;
    b.push_back(0);
    cases.push_back({"a byte too many", b});
    for (const bad& c : cases)
        EXPECT_FALSE(duel::decode_inputs(c.bytes, out)) << c.name;

    duel::match_link link(start(1), 0, 0);
    EXPECT_FALSE(link.receive(cases[1].bytes, 0.1));
    EXPECT_EQ(link.sim().remote_known(), 0u);
}

TEST(DuelLink, APeerWithoutProgressStallsAndSteersNothingElse)
{
    duel::match_link link(start(5), 0, 0);
    // The other side says it holds inputs this side never made, and sends
    // inputs far ahead and a checksum of a state it cannot have.
    duel::inputs_message m;
    m.ack = 1000;
    m.now = 5000;
    m.first = 4000;
    m.count = 10;
    m.has_sum = true;
    m.sum_n = 60;
    m.sum = 1;
    uint8_t buf[duel::max_message];
    double now = 0;
    for (int i = 0; i < 600; ++i) {
        now += 1.0 / 60;
        ASSERT_TRUE(link.receive({buf, duel::encode_inputs(buf, m)}, now));
        link.run(now, {});
    }
    EXPECT_EQ(link.acked(), 0u);
    EXPECT_EQ(link.sim().remote_known(), 0u);
    EXPECT_EQ(link.sim().tick(), duel::max_prediction);
    EXPECT_GT(link.refused(), 0u);
    EXPECT_EQ(link.sums().compared, 0u);
    EXPECT_NEAR(link.behind_s(), 10.0, 0.05);
}

// A peer that sends often but moves its inputs on one tick every 4.9 s
// falls behind the tick clock by the time passed, not by "any advance".
TEST(DuelLink, APeerThatCreepsFallsBehindByTheClock)
{
    duel::match_link link(start(5), 0, 0);
    duel::inputs_message m;
    uint8_t buf[duel::max_message];
    double now = 0;
    double behind_5s_at = 0;
    for (int i = 0; i < 60 * 12 && behind_5s_at == 0; ++i) {
        now += 1.0 / 60;
        m.count = 1;
        m.first = static_cast<uint32_t>(now / 4.9);
        m.now = m.first;
        m.inputs[0] = duel::neutral_input(1);
        ASSERT_TRUE(link.receive({buf, duel::encode_inputs(buf, m)}, now));
        link.run(now, {});
        if (link.behind_s() > 5)
            behind_5s_at = now;
    }
    EXPECT_GT(behind_5s_at, 5.0);
    EXPECT_LT(behind_5s_at, 6.5);
}

// Bits no player may send are cleared as they arrive: the match, the
// checksums and the recording see only the buttons there are.
TEST(DuelLink, UnknownButtonBitsAreCleared)
{
    duel::match_link link(start(9), 0, 0);
    duel::inputs_message m;
    m.count = 3;
    const uint8_t sent[3] = {0xff, 0xfe, 0x81};
    for (int k = 0; k < 3; ++k) {
        m.inputs[k] = duel::quantize(dvec2(0.5, 0.5), false);
        m.inputs[k].buttons = sent[k];
    }
    uint8_t buf[duel::max_message];
    ASSERT_TRUE(link.receive({buf, duel::encode_inputs(buf, m)}, 0.01));
    for (double now = 0.02; now < 0.1; now += 1.0 / 60)
        link.run(now, {});
    ASSERT_GE(link.sim().confirmed(), 3u);
    for (uint64_t t = 0; t < 3; ++t)
        EXPECT_EQ(link.sim().confirmed_inputs(t)[1].buttons, sent[t] & duel::known_buttons) << t;
}

}  // namespace
