// The duel's match: the same bits from the same inputs however they
// arrive, on every build; the rules of a match; the replay file.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "match.h"
#include "portable_maths.h"
#include "replay.h"
#include "rollback.h"

namespace {

using duel::input;
using duel::tick_inputs;
using inputs = std::vector<tick_inputs>;

// Inputs that make things happen: player 0 steers for the apple (so it
// eats, grows and wins), the others wander to random points (and meet the
// walls and the other snakes); all press space now and then.
inputs play(uint64_t seed, std::size_t ticks, int players = 2)
{
    std::mt19937_64 rng(seed);
    auto m = std::make_unique<duel::match>(seed, duel::winning_score, players);
    inputs out;
    std::array<dvec2, duel::max_players> wander;
    wander.fill(dvec2(0.8, 0.5));
    for (std::size_t t = 0; t < ticks; ++t) {
        if (t % 40 == 0) {
            for (int p = 1; p < players; ++p) {
                // Two statements: the order of a call's arguments is the compiler's.
                const double y = std::uniform_real_distribution<double>(-0.1, 1.1)(rng);
                const double x = std::uniform_real_distribution<double>(-0.1, 1.45)(rng);
                wander[p] = dvec2(x, y);
            }
        }
        const bool space = t % 97 < 3;
        tick_inputs in{duel::quantize(m->record().apple, space)};
        for (int p = 1; p < players; ++p)
            in[p] = duel::quantize(wander[p], (t + 7 * static_cast<std::size_t>(p - 1)) % 89 < 2);
        out.push_back(in);
        m->tick(in);
    }
    return out;
}

std::vector<uint64_t> straight_sums(uint64_t seed, const inputs& in, duel::match_record* last = nullptr,
                                    int players = 2)
{
    auto m = std::make_unique<duel::match>(seed, duel::winning_score, players);
    std::vector<uint64_t> sums;
    for (std::size_t t = 0; t < in.size(); ++t) {
        m->tick(in[t]);
        if ((t + 1) % duel::sum_interval == 0)
            sums.push_back(m->checksum());
    }
    sums.push_back(m->checksum());
    if (last)
        *last = m->record();
    return sums;
}

TEST(DuelMatch, ScriptedPlayReachesEveryRule)
{
    // The fixture the other tests lean on: eating, restarts, a won match
    // and a new one all happen within its ticks.
    const inputs in = play(5, 6000);
    auto m = std::make_unique<duel::match>(5);
    uint32_t best = 0;
    bool over = false;
    bool restarted = false;
    for (const auto& i : in) {
        const uint64_t head_before = m->record().bodies[1].head;
        m->tick(i);
        best = std::max(best, m->record().score[0]);
        over = over || m->record().ph == duel::phase::over;
        restarted = restarted || m->record().bodies[1].head == head_before + 2;
    }
    EXPECT_EQ(best, 10u);
    EXPECT_TRUE(over);
    EXPECT_GE(m->record().matches, 1u);
    EXPECT_TRUE(restarted);
}

TEST(DuelMatch, StartsMirroredFacingInAfterACountdown)
{
    auto m = std::make_unique<duel::match>(1);
    const dvec2 a = duel::head_of(m->body(0));
    const dvec2 b = duel::head_of(m->body(1));
    // Mirror images through the field's centre, headings opposite.
    EXPECT_NEAR(a[0] + b[0], snake::field_width, 1e-12);
    EXPECT_NEAR(a[1] + b[1], 1.0, 1e-12);
    EXPECT_EQ(duel::start_of(0).heading + snake::pi, duel::start_of(1).heading);
    // Three seconds of countdown, whatever the players do: nobody moves.
    const input corner = duel::quantize(dvec2(0, 0), true);
    for (uint32_t t = 0; t < duel::countdown_ticks; ++t) {
        EXPECT_EQ(m->record().ph, duel::phase::countdown);
        m->tick(tick_inputs{corner, corner});
    }
    EXPECT_EQ(m->record().ph, duel::phase::playing);
    EXPECT_EQ(duel::head_of(m->body(0)), a);
    EXPECT_EQ(duel::head_of(m->body(1)), b);
    // Steering straight ahead for the whole start grace and more, both go
    // into the field, level, and neither crashes.
    for (int t = 0; t < snake::start_grace + 60; ++t)
        m->tick(tick_inputs{duel::straight_input(*m, 0), duel::straight_input(*m, 1)});
    EXPECT_GT(duel::head_of(m->body(0))[0], a[0] + 0.3);
    EXPECT_LT(duel::head_of(m->body(1))[0], b[0] - 0.3);
    EXPECT_NEAR(duel::head_of(m->body(0))[1], a[1], 1e-3);
    EXPECT_EQ(m->record().crashed_at[0] + m->record().crashed_at[1], 0u);
}

TEST(DuelMatch, FirstToNAndTheTally)
{
    // The same play to 3 apples ends sooner, counts the win, and a rematch
    // starts with its countdown and keeps the tally.
    const inputs in = play(5, 6000);
    auto m = std::make_unique<duel::match>(5, 3);
    std::size_t t = 0;
    for (; t < in.size() && m->record().ph != duel::phase::over; ++t)
        m->tick(in[t]);
    ASSERT_EQ(m->record().ph, duel::phase::over);
    EXPECT_EQ(m->record().score[0], 3u);
    EXPECT_EQ(m->record().wins[0], 1u);
    EXPECT_GT(m->record().scored_at[0], 0u);
    const input space = duel::quantize(dvec2(0.5, 0.5), true);
    m->tick(tick_inputs{space, space});
    EXPECT_EQ(m->record().ph, duel::phase::countdown);
    EXPECT_EQ(m->record().wins[0], 1u);
    EXPECT_EQ(m->record().scored_at[0], 0u);
}

TEST(DuelMatch, AResetMatchIsAFreshOne)
{
    // `check` reuses one match for every match of a file: after a long
    // match, a reset must run exactly as a match built afresh.
    const inputs first = play(8, 3000);
    const inputs second = play(9, 3000);
    auto reused = std::make_unique<duel::match>(8);
    for (const auto& i : first)
        reused->tick(i);
    reused->reset(9, 7);
    auto fresh = std::make_unique<duel::match>(9, 7);
    for (std::size_t t = 0; t < second.size(); ++t) {
        reused->tick(second[t]);
        fresh->tick(second[t]);
        if (t % 60 == 59) {
            ASSERT_EQ(reused->checksum(), fresh->checksum()) << t;
        }
    }
}

TEST(DuelMatch, FirstToTenThenBothPressSpace)
{
    const inputs in = play(5, 6000);
    auto m = std::make_unique<duel::match>(5);
    const input left = duel::quantize(dvec2(0.1, 0.5), false);
    const input left_space = duel::quantize(dvec2(0.1, 0.5), true);
    for (std::size_t t = 0; t < in.size() && m->record().ph != duel::phase::over; ++t)
        m->tick(in[t]);
    ASSERT_EQ(m->record().ph, duel::phase::over);
    EXPECT_EQ(m->record().winner, 0);
    EXPECT_EQ(m->record().score[0], 10u);
    // The snakes stand still while the match is over.
    const uint64_t head = m->record().bodies[0].head;
    for (int t = 0; t < 30; ++t)
        m->tick(tick_inputs{left, left_space});
    EXPECT_EQ(m->record().ph, duel::phase::over);
    EXPECT_EQ(m->record().bodies[0].head, head);
    m->tick(tick_inputs{left_space, left});
    EXPECT_EQ(m->record().ph, duel::phase::countdown);
    EXPECT_EQ(m->record().score[0], 0u);
    EXPECT_EQ(m->record().score[1], 0u);
    EXPECT_EQ(m->record().bodies[0].length(), snake::initial_length);
}

// The rules for many snakes: every snake at grace 0 is judged against its
// own body and every other's, the fourth as much as the first, before any
// snake restarts; one in its grace passes through.
TEST(DuelRules, EverySnakeCollidesWithEveryOther)
{
    struct rules_case {
        std::size_t players;
        std::array<int, 4> grace;
        std::array<bool, 4> restarted;
    };
    const rules_case cases[] = {
        {2, {0, 5, 0, 0}, {true, false}},
        {3, {5, 5, 0, 0}, {false, false, true}},
        {4, {0, 5, 0, 0}, {true, false, true, true}},
        {4, {5, 5, 5, 0}, {false, false, false, true}},
    };
    for (const rules_case& c : cases) {
        // Every snake as the game starts one, all on one spot: each head
        // lies on every other body.
        std::array<snake::snake_body, 4> bodies;
        std::array<snake::rules_player<snake::snake_body>, 4> players;
        std::array<int, 4> grace = c.grace;
        for (std::size_t i = 0; i < c.players; ++i) {
            snake::reset_snake(bodies[i]);
            snake::snake_body& b = bodies[i];
            for (int k = 0; k < 40; ++k) {
                const snake::sim_result r = snake::step_snake(dvec2(1.2, 0.5), (k + 1) / 60.0, b.head_pos, b.heading,
                                                              b.snake_verts, b.pos_history, b.heading_history,
                                                              b.history_index);
                b.head_pos = r.head_pos;
                b.heading = r.heading;
                b.history_index = r.history_index;
            }
            players[i].body = &bodies[i];
            players[i].grace = &grace[i];
            players[i].head_quad = snake::grab_quad(bodies[i].snake_verts, bodies[i].length() - 1);
        }
        dvec2 apple(0.1, 0.9);
        snake::random_source rng = snake::make_random(1, 1);
        snake::apply_rules(std::span(players.data(), c.players), apple, rng, nullptr);
        for (std::size_t i = 0; i < c.players; ++i)
            EXPECT_EQ(players[i].restarted, c.restarted[i]) << c.players << " players, snake " << i;
    }
}

TEST(DuelMatch, ManyPlayersStartSymmetricAndApart)
{
    const double w = snake::field_width;
    for (int n : {3, 4}) {
        auto m = std::make_unique<duel::match>(1, duel::winning_score, n);
        ASSERT_EQ(m->players(), n);
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) {
                const dvec2 a = duel::head_of(m->body(p));
                const dvec2 b = duel::head_of(m->body(q));
                EXPECT_GT(std::hypot(a[0] - b[0], a[1] - b[1]), 0.3) << n << ": " << p << ", " << q;
            }
        // The first two as in a match of two; the rest through the centre
        // (four) or on its upright (three), each facing into the field.
        EXPECT_EQ(duel::start_of(0, n).pos, duel::start_of(0).pos);
        EXPECT_EQ(duel::start_of(1, n).pos, duel::start_of(1).pos);
        if (n == 4) {
            EXPECT_NEAR(duel::start_of(2, n).pos[0] + duel::start_of(3, n).pos[0], w, 1e-12);
            EXPECT_NEAR(duel::start_of(2, n).pos[1] + duel::start_of(3, n).pos[1], 1.0, 1e-12);
            EXPECT_EQ(duel::start_of(2, n).heading, -duel::start_of(3, n).heading);
        } else {
            EXPECT_EQ(duel::start_of(2, n).pos[0], w / 2);
        }
    }
}

TEST(DuelMatch, AMatchOfFourIsPlayedWonAndStartedAgainByAll)
{
    const inputs in = play(5, 6000, 4);
    auto m = std::make_unique<duel::match>(5, 3, 4);
    std::array<bool, 4> crashed{};
    std::size_t t = 0;
    for (; t < in.size() && m->record().ph != duel::phase::over; ++t) {
        m->tick(in[t]);
        for (int p = 0; p < 4; ++p)
            crashed[p] = crashed[p] || m->record().crashed_at[p] != 0;
    }
    ASSERT_EQ(m->record().ph, duel::phase::over);
    EXPECT_EQ(m->record().winner, 0);
    EXPECT_EQ(m->record().wins[0], 1u);
    // The rules reach every snake: each crashed at least once.
    EXPECT_EQ(crashed, (std::array<bool, 4>{true, true, true, true}));
    // Three of four ready is not enough.
    const input space = duel::quantize(dvec2(0.5, 0.5), true);
    const input none = duel::quantize(dvec2(0.5, 0.5), false);
    m->tick(tick_inputs{space, space, space, none});
    EXPECT_EQ(m->record().ph, duel::phase::over);
    m->tick(tick_inputs{none, none, none, space});
    EXPECT_EQ(m->record().ph, duel::phase::countdown);
}

// One side of a match over a bad network: the others' inputs come late,
// out of order, twice, or only on a later try, each player's on its own
// way.
struct network_case {
    uint64_t seed;
    int local;
    int max_delay;      // ticks an input may take
    double loss;        // chance a sending is lost (it is sent again)
    double duplicate;   // chance a delivered input comes again later
    int players = 2;
};

class DuelRollback : public testing::TestWithParam<network_case> {};

TEST_P(DuelRollback, EqualsAStraightRunBitForBit)
{
    const network_case c = GetParam();
    const std::size_t ticks = 2400;
    const inputs in = play(c.seed, ticks, c.players);
    duel::match_record straight_last;
    const std::vector<uint64_t> straight = straight_sums(c.seed, in, &straight_last, c.players);

    std::mt19937_64 rng(c.seed * 31 + static_cast<uint64_t>(c.local));
    duel::rollback side(c.seed, c.local, duel::winning_score, c.players);
    struct arrival {
        uint64_t at;
        uint64_t tick;
        int player;
    };
    std::vector<arrival> wire;
    uint64_t sent = 0;  // remote ticks handed to the wire
    uint64_t clock = 0;
    std::vector<uint64_t> sums;
    uint64_t next_sum = duel::sum_interval;
    while (side.confirmed() < ticks && clock < 20 * ticks) {
        ++clock;
        // The remote side runs about as fast and sends each new input.
        while (sent < std::min<uint64_t>(ticks, clock)) {
            for (int p = 0; p < c.players; ++p) {
                if (p == c.local)
                    continue;
                uint64_t at = clock;
                while (std::bernoulli_distribution(c.loss)(rng))
                    at += 4;  // lost: sent again later
                at += std::uniform_int_distribution<int>(0, c.max_delay)(rng);
                wire.push_back({at, sent, p});
                if (std::bernoulli_distribution(c.duplicate)(rng))
                    wire.push_back({at + std::uniform_int_distribution<int>(0, c.max_delay)(rng), sent, p});
            }
            ++sent;
        }
        // What is due arrives in an order of its own: the wire's is shuffled.
        std::shuffle(wire.begin(), wire.end(), rng);
        for (std::size_t i = 0; i < wire.size();)
            if (wire[i].at <= clock) {
                // An input refused (too far ahead of a side held up by
                // another player) goes again, as every input not yet
                // acknowledged does.
                if (side.remote(wire[i].player, wire[i].tick, in[wire[i].tick][wire[i].player]) ==
                    duel::rollback::verdict::refused) {
                    wire[i].at = clock + 4;
                    ++i;
                    continue;
                }
                wire[i] = wire.back();
                wire.pop_back();
            } else {
                ++i;
            }
        side.reconcile();
        while (side.tick() < ticks && side.can_advance(side.tick()) && side.tick() < clock)
            side.advance(in[side.tick()][c.local]);
        while (auto s = side.final_sum(next_sum)) {
            sums.push_back(*s);
            next_sum += duel::sum_interval;
        }
    }
    ASSERT_EQ(side.tick(), ticks);
    ASSERT_EQ(side.confirmed(), ticks);
    EXPECT_LE(side.deepest(), duel::max_prediction);
    if (c.max_delay > 0) {
        EXPECT_GT(side.rollbacks(), 0u);
    }
    sums.push_back(side.state().checksum());
    EXPECT_EQ(sums, straight);
    const duel::match_record& r = side.state().record();
    EXPECT_EQ(std::memcmp(&r.bodies, &straight_last.bodies, sizeof r.bodies), 0);
    EXPECT_EQ(r.score, straight_last.score);
    EXPECT_EQ(r.apple, straight_last.apple);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, DuelRollback,
                         testing::Values(network_case{1, 0, 0, 0, 0}, network_case{2, 0, 6, 0.1, 0.02},
                                         network_case{3, 1, 6, 0.1, 0.02}, network_case{4, 0, 14, 0.3, 0.1},
                                         network_case{5, 1, 14, 0.3, 0.1}, network_case{6, 1, 2, 0.5, 0.5},
                                         network_case{7, 2, 6, 0.1, 0.02, 3}, network_case{8, 0, 14, 0.3, 0.1, 4},
                                         network_case{9, 3, 14, 0.3, 0.1, 4}, network_case{10, 1, 2, 0.5, 0.5, 4}));

TEST(DuelRollback, RefusesInputsFarAheadAndKeepsTheFirstWord)
{
    duel::rollback side(7, 0);
    EXPECT_EQ(side.remote(2 * duel::max_prediction + 1, {}), duel::rollback::verdict::refused);
    EXPECT_EQ(side.remote(UINT64_MAX / 2, {}), duel::rollback::verdict::refused);
    const input a = duel::quantize(dvec2(0.2, 0.2), false);
    EXPECT_EQ(side.remote(0, a), duel::rollback::verdict::fresh);
    EXPECT_EQ(side.remote(0, duel::quantize(dvec2(0.9, 0.9), true)), duel::rollback::verdict::known);
    EXPECT_EQ(side.confirmed_inputs(0)[1], a);
    // Prediction stops max_prediction ticks past the newest input.
    while (side.can_advance(side.tick()))
        side.advance({});
    EXPECT_EQ(side.tick(), 1 + duel::max_prediction);
}

TEST(DuelSynctest, GoingBackEightTicksEveryTickChangesNothing)
{
    for (int players : {2, 4}) {
        const inputs in = play(11, 3000, players);
        duel::rollback side(11, 0, duel::winning_score, players);
        for (std::size_t t = 0; t < in.size(); ++t) {
            for (int p = 1; p < players; ++p)
                side.remote(p, t, in[t][p]);
            side.advance(in[t][0]);
            ASSERT_TRUE(side.self_check(8)) << players << " players: out of sync at tick " << side.tick();
        }
    }
}

// The maths of the match, over a table of inputs, hashed: the same on
// every build (this test also runs in the Windows build, under wine).
// The pinned values change only when the rules or the maths do.
uint64_t mix(uint64_t h, double v)
{
    h ^= std::bit_cast<uint64_t>(v);
    h *= 0x100000001b3ULL;
    return h ^ (h >> 29);
}

TEST(DuelMaths, TableHashesToThePinnedValue)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    double worst = 0;
    std::mt19937_64 rng(1234);  // its sequence is fixed by the standard
    for (int i = 0; i < 200000; ++i) {
        const double x = (static_cast<double>(rng() >> 11) * 0x1.0p-53 - 0.5) * 200;
        const double y = (static_cast<double>(rng() >> 11) * 0x1.0p-53 - 0.5) * 3;
        const double s = duel::portable_maths::sin(x);
        const double c = duel::portable_maths::cos(x);
        const double a = duel::portable_maths::atan2(y, x / 50);
        worst = std::max({worst, std::fabs(s - std::sin(x)), std::fabs(c - std::cos(x)),
                          std::fabs(a - std::atan2(y, x / 50))});
        const snake::head_step step =
            snake::next_head<duel::portable_maths>(dvec2(x / 150 + 0.667, y / 3 + 0.5), dvec2(0.6, 0.4), x);
        h = mix(mix(mix(mix(mix(mix(h, s), c), a), step.pos[0]), step.pos[1]), step.heading);
    }
    EXPECT_LT(worst, 1e-14);
    EXPECT_EQ(duel::portable_maths::atan2(0, 0), 0);
    EXPECT_EQ(duel::portable_maths::sin(0), 0);
    EXPECT_EQ(duel::portable_maths::cos(0), 1);
    EXPECT_EQ(h, 0xb7d72a21f2ee35b2ull) << std::hex << h;
}

TEST(DuelMaths, ScriptedMatchHashesToThePinnedValue)
{
    const inputs in = play(21, 6000);
    const std::vector<uint64_t> sums = straight_sums(21, in);
    uint64_t h = 0;
    for (uint64_t s : sums)
        h = h * 0x100000001b3ULL ^ s;
    EXPECT_EQ(h, 0x0946762b92e3a709ull) << std::hex << h;
}

// --- The replay file ---------------------------------------------------------

std::vector<uint8_t> read_all(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<uint8_t> b;
    int ch;
    while (f && (ch = std::fgetc(f)) != EOF)
        b.push_back(static_cast<uint8_t>(ch));
    if (f)
        std::fclose(f);
    return b;
}

std::vector<uint8_t> recorded(uint64_t seed, const inputs& in, bool second_match, int players = 2)
{
    const std::string path = testing::TempDir() + "duel_replay_" + std::to_string(seed) + ".bin";
    duel::replay_writer w;
    std::string error;
    EXPECT_TRUE(w.open(path.c_str(), error)) << error;
    const std::vector<uint64_t> sums = straight_sums(seed, in, nullptr, players);
    for (int k = 0; k < (second_match ? 2 : 1); ++k) {
        w.begin_match(seed, duel::winning_score, players);
        for (std::size_t t = 0; t < in.size(); ++t) {
            w.tick(in[t]);
            if ((t + 1) % 60 == 0)
                w.sum(t + 1, sums[t / 60]);
        }
    }
    EXPECT_TRUE(w.close());
    return read_all(path);
}

TEST(DuelReplay, RecordedMatchesCheckClean)
{
    for (int players : {2, 3, 4}) {
        const inputs in = play(3, 1000, players);
        const std::vector<uint8_t> bytes = recorded(3, in, true, players);
        EXPECT_EQ(bytes.size(), 12 + 2 * (12 + 1000 * (1 + 5 * players) + 16 * 13) + 9) << players;
        duel::replay r;
        std::string error;
        ASSERT_TRUE(duel::parse_replay(bytes, r, error)) << error;
        ASSERT_EQ(r.matches.size(), 2u);
        EXPECT_FALSE(r.cut_short);
        EXPECT_EQ(r.matches[1].players, players);
        EXPECT_EQ(r.matches[0].ticks, in);
        // The streaming check and the one over the replay in memory agree.
        for (const duel::check_result& c : {duel::check_replay(r, nullptr), duel::check_replay(bytes, nullptr)}) {
            EXPECT_TRUE(c.in_sync);
            EXPECT_EQ(c.compared, 2 * (in.size() / 60));
            EXPECT_EQ(c.ticks, 2 * in.size());
            const duel::check_verdict v = duel::verdict_of(c);
            EXPECT_EQ(v.status, 0);
            EXPECT_EQ(v.line, "in sync: 2000 ticks, 32 checksums");
        }
    }
}

// A file of version 2, as the two-player program wrote it (no number of
// players in the match record), byte by byte.
std::vector<uint8_t> version_2_file(uint64_t seed, const inputs& in, const std::vector<uint64_t>& sums)
{
    std::vector<uint8_t> b{'M', 'D', 'U', 'E', 'L', 'R', 'P', 'L', 2, 0, 0, 0};
    auto le = [&](uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    b.push_back(1);
    le(seed, 8);
    le(duel::winning_score, 2);
    for (std::size_t t = 0; t < in.size(); ++t) {
        b.push_back(2);
        for (int p = 0; p < 2; ++p) {
            uint8_t five[duel::input_bytes];
            duel::put_input(five, in[t][p]);
            b.insert(b.end(), five, five + duel::input_bytes);
        }
        if ((t + 1) % 60 == 0) {
            b.push_back(3);
            le(t + 1, 4);
            le(sums[t / 60], 8);
        }
    }
    uint64_t h = 0xcbf29ce484222325ULL;
    for (uint8_t c : b)
        h = (h ^ c) * 0x100000001b3ULL;
    b.push_back(4);
    le(h, 8);
    return b;
}

TEST(DuelReplay, AVersion2FileOfTwoPlayersStillChecks)
{
    const inputs in = play(12, 900);
    const std::vector<uint8_t> bytes = version_2_file(12, in, straight_sums(12, in));
    const duel::check_verdict v = duel::verdict_of(duel::check_replay(bytes, nullptr));
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.line, "in sync: 900 ticks, 15 checksums");
    duel::replay r;
    std::string error;
    ASSERT_TRUE(duel::parse_replay(bytes, r, error)) << error;
    EXPECT_EQ(r.matches[0].players, 2);
    EXPECT_EQ(r.matches[0].ticks, in);
}

TEST(DuelReplay, AnInputChangedWithItsHashIsOutOfSyncAtTheNextSum)
{
    const inputs in = play(4, 1000);
    inputs changed = in;
    changed[500][1] = duel::quantize(dvec2(0.0, 1.0), false);
    // The recorded sums are those of the real match; the file's hash is
    // made over the changed inputs, so only the re-run can tell.
    const std::string path = testing::TempDir() + "duel_replay_changed.bin";
    duel::replay_writer w;
    std::string error;
    ASSERT_TRUE(w.open(path.c_str(), error));
    const std::vector<uint64_t> sums = straight_sums(4, in);
    w.begin_match(4, duel::winning_score, 2);
    for (std::size_t t = 0; t < changed.size(); ++t) {
        w.tick(changed[t]);
        if ((t + 1) % 60 == 0)
            w.sum(t + 1, sums[t / 60]);
    }
    ASSERT_TRUE(w.close());
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    const duel::check_result c = duel::check_replay(f, nullptr);
    std::fclose(f);
    EXPECT_FALSE(c.in_sync);
    EXPECT_EQ(c.bad_tick, 540u);
    const duel::check_verdict v = duel::verdict_of(c);
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.line, "replay out of sync at tick 540");
}

// What `check` says of damaged files: a file cut short is checked as far
// as its last checksum (status 3), anything else foreign or corrupt is
// status 1 with one line naming the fault.
TEST(DuelReplay, DamagedFilesGiveOneClearLine)
{
    const std::vector<uint8_t> good = recorded(6, play(6, 130), false);
    // Header 12 bytes, the match record 12, a tick 11, a checksum 13.
    const std::size_t after_100_ticks = 12 + 12 + 100 * 11 + 13;
    struct damage {
        const char* name;
        std::vector<uint8_t> bytes;
        int status;
        std::string line;
    };
    auto cut = [&](std::size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
    auto ends = [](int n, int m) {
        return "recording ends at tick " + std::to_string(n) + " without its end (checked to tick " +
               std::to_string(m) + ")";
    };
    std::vector<damage> cases{
        {"empty", {}, 1, "not a replay file"},
        {"in the magic", cut(5), 3, ends(0, 0)},
        {"the header alone", cut(12), 3, ends(0, 0)},
        {"in a tick record", cut(after_100_ticks + 5), 3, ends(100, 60)},
        {"without the end record", cut(good.size() - 9), 3, ends(130, 120)},
        {"in the end record", cut(good.size() - 1), 3, ends(130, 120)},
    };
    std::vector<uint8_t> b = good;
    b[0] = 'X';
    cases.push_back({"foreign", b, 1, "not a replay file"});
    b = good;
    b[8] = 7;
    cases.push_back({"version", b, 1, "replay file of another version (7)"});
    b = good;
    b[41] ^= 0x10;  // an input byte
    cases.push_back({"flipped", b, 1, "corrupt replay file: its contents do not match their hash"});
    b = good;
    b.push_back(0);
    cases.push_back({"trailing", b, 1, "corrupt replay file: bytes after the end"});
    b = good;
    b[12 + 12] = 9;  // the first record after the match record
    cases.push_back({"kind", b, 1, "corrupt replay file: unknown record 9 at byte 24"});
    b = good;
    b[12 + 12 + 5] = 0x82;  // the host's buttons of tick 0
    cases.push_back({"buttons", b, 1, "corrupt replay file: unknown buttons at tick 0"});
    for (uint8_t players : {1, 5}) {
        b = good;
        b[12 + 11] = players;
        cases.push_back({"players", b, 1, "corrupt replay file: a match of " + std::to_string(players) + " players"});
    }
    for (const damage& d : cases) {
        const duel::check_verdict v = duel::verdict_of(duel::check_replay(d.bytes, nullptr));
        EXPECT_EQ(v.status, d.status) << d.name;
        EXPECT_EQ(v.line, d.line) << d.name;
        // The viewer shows what a file cut short holds.
        duel::replay r;
        std::string error;
        EXPECT_EQ(duel::parse_replay(d.bytes, r, error), d.status == 3) << d.name;
        EXPECT_EQ(r.cut_short, d.status == 3) << d.name;
    }
}

}  // namespace
