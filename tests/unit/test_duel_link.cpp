// The duel's wire: two sides that exchange only their messages over a bad
// network end with the same match, prove it with their checksums, and
// take nothing from a message that is not well formed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "link.h"
#include "watch.h"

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

// Four players as a star: each joining side talks to the host only, and
// the host passes every player's inputs on. Over a bad network all sides
// end with the same match; the fourth player goes in mid-match (its snake
// goes on straight ahead) and the other three play on, in step.
TEST(DuelLink, FourPlayersThroughTheHostAgreeAndPlayOnWhenOneGoes)
{
    for (const double loss : {0.0, 0.1}) {
        const double delay = 0.04;
        std::mt19937_64 rng(static_cast<uint64_t>(loss * 1000) + 4);
        duel::start_message st{123, duel::winning_score, 4, 1};
        std::array<std::unique_ptr<duel::match_link>, 4> side;
        for (int p = 0; p < 4; ++p)
            side[p] = std::make_unique<duel::match_link>(st, p, 0.0);
        // to_host[p]: from joining side p to the host; from_host[p]: back.
        std::array<std::deque<in_flight>, 4> to_host, from_host;
        std::array<std::map<uint64_t, uint64_t>, 4> sums;
        std::array<uint64_t, 4> bytes_in{}, bytes_out{}, messages_out{};
        const int frames = 2400, gone_at = 1200;
        double now = 0;
        auto deliver = [&](std::deque<in_flight>& q, auto&& to) {
            for (auto it = q.begin(); it != q.end();) {
                if (it->at <= now) {
                    to(it->bytes);
                    it = q.erase(it);
                } else {
                    ++it;
                }
            }
        };
        auto send = [&](std::deque<in_flight>& q, const uint8_t* msg, std::size_t n) {
            if (!std::bernoulli_distribution(loss)(rng))
                q.push_back({now + delay * std::uniform_real_distribution<double>(0.7, 1.3)(rng), {msg, msg + n}});
        };
        for (int frame = 0; frame < frames; ++frame) {
            now += 1.0 / 60;
            if (frame == gone_at)
                side[0]->leave(3);
            for (int p = 0; p < 4; ++p) {
                if (p == 3 && frame >= gone_at)
                    continue;
                if (p == 0) {
                    for (int q = 1; q < 4; ++q)
                        deliver(to_host[q], [&](const std::vector<uint8_t>& b) {
                            ASSERT_TRUE(side[0]->receive_from(q, b, now));
                        });
                } else {
                    deliver(from_host[p], [&](const std::vector<uint8_t>& b) { ASSERT_TRUE(side[p]->receive(b, now)); });
                }
                // Confirmed ticks are taken as the program takes them:
                // right after what arrived, and again after the run.
                auto take = [&] {
                    duel::match_link::confirmed_tick c;
                    while (side[p]->next_confirmed(c))
                        if (c.has_sum)
                            sums[p][c.t + 1] = c.sum;
                };
                take();
                const double a = frame * (0.011 + 0.007 * p);
                side[p]->run(now, duel::quantize(dvec2(0.667 + 0.5 * std::sin(a), 0.5 + 0.4 * std::cos(a * 1.3)),
                                                 frame % 300 < 3));
                take();
                uint8_t msg[duel::max_message];
                if (p == 0) {
                    for (int q = 1; q < 4; ++q) {
                        if (side[0]->gone(q))
                            continue;
                        const std::size_t n = side[0]->outgoing_to(q, msg, now);
                        ASSERT_GT(n, 0u);
                        bytes_out[q] += n;
                        ++messages_out[q];
                        send(from_host[q], msg, n);
                    }
                } else {
                    const std::size_t n = side[p]->outgoing(msg, now);
                    ASSERT_GT(n, 0u);
                    bytes_in[p] += n;
                    send(to_host[p], msg, n);
                }
            }
        }
        SCOPED_TRACE(testing::Message() << "loss " << loss);
        EXPECT_EQ(side[0]->present(), 3);
        for (int p = 0; p < 3; ++p) {
            EXPECT_FALSE(side[p]->sums().out_of_sync) << p;
            EXPECT_EQ(side[p]->sums().compared, side[p]->sums().equal) << p;
            EXPECT_GE(side[p]->sim().tick(), 2300u) << p;
            EXPECT_LE(side[p]->sim().deepest(), duel::max_prediction) << p;
            // Well past the fourth player's going, every checksum the
            // host made is the one each other side made.
            EXPECT_GE(sums[p].size(), 35u) << p;
            // None left out: a checksum for every 60th tick up to the last.
            EXPECT_EQ(sums[p].size() * duel::sum_interval, sums[p].rbegin()->first) << p;
            for (const auto& [n, sum] : sums[p]) {
                if (sums[0].count(n)) {
                    EXPECT_EQ(sums[0].at(n), sum) << "side " << p << " state " << n;
                }
            }
        }
        // The host made checksums for the joining sides to compare: three
        // sides each saw most of them.
        EXPECT_GE(side[0]->sums().compared, 60u);
        // The gone player's snake went on without it: its inputs from then
        // on are the host's, marked as gone.
        EXPECT_TRUE(side[1]->sim().confirmed_inputs(side[1]->sim().confirmed() - 1)[3].buttons & duel::button_gone);
        for (int q = 1; q < 3; ++q) {
            // At most a message a frame, each within one datagram.
            EXPECT_LE(messages_out[q], static_cast<uint64_t>(frames));
            std::printf("loss %.1f: player %d sends %.0f B/s to the host, the host %.0f B/s to it\n", loss, q,
                        static_cast<double>(bytes_in[q]) / (frames / 60.0),
                        static_cast<double>(bytes_out[q]) / (frames / 60.0));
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

// A message from the other side of a two-player match carrying `count`
// inputs of player `player` from tick `first`.
duel::inputs_message block_of(int player, uint32_t first, uint32_t count)
{
    duel::inputs_message m;
    m.blocks = 1;
    m.block[0].player = static_cast<uint8_t>(player);
    m.block[0].first = first;
    m.block[0].count = count;
    return m;
}

TEST(DuelLink, MalformedMessagesAreRefusedWhole)
{
    duel::inputs_message m = block_of(1, 2, 2);
    m.acks = 1;
    m.ack_player[0] = 0;
    m.ack[0] = 3;
    m.now = 9;
    m.block[0].inputs[0] = duel::quantize(dvec2(0.1, 0.2), false);
    m.block[0].inputs[1] = duel::quantize(dvec2(0.3, 0.4), true);
    m.has_sum = true;
    m.sum_n = 60;
    m.sum = 0x1234;
    uint8_t buf[duel::max_message];
    const std::size_t n = duel::encode_inputs(buf, m);
    const std::vector<uint8_t> good(buf, buf + n);
    duel::inputs_message out;
    ASSERT_TRUE(duel::decode_inputs(good, out));
    EXPECT_EQ(out.block[0].inputs[1], m.block[0].inputs[1]);
    EXPECT_EQ(out.ack[0], 3u);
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
    // Kind and four words, one acknowledgement (5 bytes), one block of 6
    // bytes before its inputs, then the checksum's 13.
    const std::size_t acks_at = 17, blocks_at = acks_at + 1 + 5, block_at = blocks_at + 1;
    b = good;
    b[block_at + 5] = 200;  // more inputs than a message may carry
    cases.push_back({"too many inputs", b});
    b = good;
    b[good.size() - 13] = 2;  // two checksums
    cases.push_back({"two checksums", b});
    b = good;
    b[block_at + 6] |= 0x40;  // an input's tag with a bit that means nothing
    cases.push_back({"a tag of no meaning", b});
    b = good;
    b[acks_at] = 5;  // more acknowledgements than players
    cases.push_back({"too many acknowledgements", b});
    b = good;
    b[blocks_at] = 4;  // more blocks than other players
    cases.push_back({"too many blocks", b});
    b = good;
    b[block_at] = 4;  // a player there is not
    cases.push_back({"no such player", b});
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
    duel::inputs_message m = block_of(1, 4000, 10);
    m.acks = 1;
    m.ack_player[0] = 0;
    m.ack[0] = 1000;
    m.now = 5000;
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
    duel::inputs_message m = block_of(1, 0, 1);
    uint8_t buf[duel::max_message];
    double now = 0;
    double behind_5s_at = 0;
    for (int i = 0; i < 60 * 12 && behind_5s_at == 0; ++i) {
        now += 1.0 / 60;
        m.block[0].first = static_cast<uint32_t>(now / 4.9);
        m.now = m.block[0].first;
        m.block[0].inputs[0] = duel::neutral_input(1);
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
    duel::inputs_message m = block_of(1, 0, 3);
    const uint8_t sent[3] = {0xff, 0xfe, 0x81};
    for (int k = 0; k < 3; ++k) {
        m.block[0].inputs[k] = duel::quantize(dvec2(0.5, 0.5), false);
        m.block[0].inputs[k].buttons = sent[k];
    }
    uint8_t buf[duel::max_message];
    ASSERT_TRUE(link.receive({buf, duel::encode_inputs(buf, m)}, 0.01));
    for (double now = 0.02; now < 0.1; now += 1.0 / 60)
        link.run(now, {});
    ASSERT_GE(link.sim().confirmed(), 3u);
    for (uint64_t t = 0; t < 3; ++t)
        EXPECT_EQ(link.sim().confirmed_inputs(t)[1].buttons, sent[t] & duel::known_buttons) << t;
}

// A watcher arriving late: the host's stream of a match's ticks, many a
// message, read from the start; the watcher's match runs to the same
// checksums as the host's and its listener sees every tick in order, and a
// stream whose inputs were changed is caught at the next checksum.
TEST(DuelWatch, ALateWatcherRunsTheHostsMatchAndCatchesADifference)
{
    const int players = 4;
    const uint64_t ticks = 3000;
    std::vector<duel::tick_inputs> in;
    std::vector<uint64_t> sums;
    auto m = std::make_unique<duel::match>(8, duel::winning_score, players);
    for (uint64_t t = 0; t < ticks; ++t) {
        duel::tick_inputs i{};
        for (int p = 0; p < players; ++p) {
            const double a = static_cast<double>(t) * (0.01 + 0.004 * p);
            // The second half still: many ticks to a message, and several
            // checksums in one.
            const double still = t < ticks / 2 ? 0 : 1;
            const double b = a * (1 - still);
            i[p] = duel::quantize(dvec2(0.667 + 0.6 * std::sin(b), 0.5 + 0.45 * std::cos(1.7 * b)), t % 200 < 2);
        }
        in.push_back(i);
        m->tick(i);
        if ((t + 1) % duel::sum_interval == 0)
            sums.push_back(m->checksum());
    }
    struct counter : duel::watched_match::listener {
        uint64_t next = 0, sums = 0;
        bool in_order = true;
        void match_begins(const duel::start_message&) override {}
        void tick(const duel::match_link::confirmed_tick& c) override
        {
            in_order = in_order && c.t == next++;
            sums += c.has_sum ? 1 : 0;
        }
    };
    for (const bool changed : {false, true}) {
        std::vector<duel::tick_inputs> sent = in;
        if (changed)
            sent[1000][2] = duel::quantize(dvec2(0.1, 0.1), false);
        duel::watched_match w;
        counter seen;
        w.listen(&seen);
        const uint8_t head[12] = {duel::message_watch_match, 8, 0, 0, 0, 0, 0, 0, 0, duel::winning_score, 0, players};
        ASSERT_TRUE(w.receive({head, sizeof head}));
        uint64_t at = 0;
        std::size_t messages = 0;
        while (at < ticks) {
            uint8_t msg[duel::max_message];
            std::size_t bytes = 0;
            const std::size_t n = duel::encode_watch_ticks(
                msg, players, at, std::span<const duel::tick_inputs>(sent).subspan(at), sums, bytes);
            ASSERT_GT(n, 0u);
            ASSERT_LE(bytes, duel::max_message);
            ASSERT_TRUE(w.receive({msg, bytes}));
            at += n;
            ++messages;
        }
        // A message out of its place is refused.
        uint8_t msg[duel::max_message];
        std::size_t bytes = 0;
        duel::encode_watch_ticks(msg, players, 0, sent, sums, bytes);
        EXPECT_FALSE(w.receive({msg, bytes}));
        EXPECT_LT(messages, ticks / 20);
        for (int k = 0; k < 1000 && w.behind() > 40 && w.out_of_sync_at() == 0; ++k)
            w.run(0, 1e9);
        SCOPED_TRACE(changed ? "changed" : "as sent");
        EXPECT_TRUE(seen.in_order);
        if (changed) {
            EXPECT_EQ(w.out_of_sync_at(), 1020u);
        } else {
            EXPECT_EQ(w.out_of_sync_at(), 0u);
            EXPECT_LE(w.behind(), 40u);
            EXPECT_EQ(w.compared(), (ticks - w.behind()) / duel::sum_interval);
            EXPECT_EQ(seen.sums, w.compared());
        }
    }
}

}  // namespace

namespace {
// A watcher's conduct over `seconds` at 60 pumps a second: it sends
// `per_s` messages a second (evenly, from 0 to `sending_s`), and its
// queue is full from each `full` span's start to its end. The reason it
// was cut off and when (-1: never).
struct conduct_case {
    const char* name;
    double per_s, sending_s;
    std::vector<std::pair<double, double>> full;
    double seconds;
    duel::cut_reason expected;
    double at_least, at_most;  // when it is cut off
};

std::pair<duel::cut_reason, double> run_conduct(const conduct_case& k)
{
    duel::watcher_conduct c(0);
    int sent = 0;
    for (int step = 0; step <= static_cast<int>(k.seconds * 600); ++step) {
        const double now = step / 600.0;
        for (double at = sent / k.per_s; k.per_s > 0 && at <= now && at < k.sending_s; at = ++sent / k.per_s)
            c.heard(at);
        if (step % 10 != 0)
            continue;
        bool full = false;
        for (const auto& [from, to] : k.full)
            full = full || (now >= from && now < to);
        const duel::cut_reason why = c.judge(full ? duel::watcher_conduct::window : 3, now);
        if (why != duel::cut_reason::none)
            return {why, now};
    }
    return {duel::cut_reason::none, -1};
}
}  // namespace

// The host's limits on a watcher: more than 50 messages in a second, or a
// queue full for more than 10 s, and it is cut off; just under either, or
// a queue that drains now and then, and it stays.
TEST(DuelWatch, AWatcherThatFloodsOrStallsIsCutOffAndOnlyThen)
{
    using duel::cut_reason;
    const conduct_case cases[] = {
        {"50 a second for 5 s", 50, 5, {}, 6, cut_reason::none, 0, 0},
        {"52 a second", 52, 5, {}, 6, cut_reason::flooded, 0.9, 1.02},
        {"a burst of 51 in a tenth of a second", 510, 0.1, {}, 3, cut_reason::flooded, 0.09, 0.12},
        {"a burst of 50 in a tenth of a second", 500, 0.099, {}, 3, cut_reason::none, 0, 0},
        {"full for 9.9 s", 0, 0, {{1, 10.9}}, 14, cut_reason::none, 0, 0},
        {"full for good", 0, 0, {{1, 100}}, 14, cut_reason::stalled, 11, 11.05},
        {"full 9 s, drained a moment, full 9 s", 0, 0, {{0, 9}, {9.1, 18.1}}, 20, cut_reason::none, 0, 0},
        {"drained a moment, then full for good", 0, 0, {{0, 9}, {9.1, 100}}, 20, cut_reason::stalled, 19.1, 19.15},
        {"the flood is judged first", 100, 5, {{0, 100}}, 3, cut_reason::flooded, 0.5, 0.55},
    };
    for (const conduct_case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto [why, at] = run_conduct(k);
        EXPECT_STREQ(duel::cut_reason_name(why), duel::cut_reason_name(k.expected));
        if (k.expected != cut_reason::none) {
            EXPECT_GE(at, k.at_least);
            EXPECT_LE(at, k.at_most);
        }
    }
}
