// The session layer as a program runs it: the CPU share of the idle loop
// the guide shows (60 ticks a second, one host and one client on
// loopback, a small unreliable message each tick each way), and the cost
// per byte of one large message (256 KiB) between two nodes of the seam,
// pieces, sealing, acknowledgements and reassembly included, without a
// network.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "net_session.h"
#include "net_session_core.h"
#include "udp.h"

namespace {

// The guide's idle loop (net_pong's), for `seconds`: a tick of work 60
// times a second, and in between only net_wait.
void idle_loop(NetNode* node, double seconds)
{
    const uint64_t period = jiffies_per_second() / 60;
    const uint64_t end = current_jiffy() + uint64_t(seconds * double(jiffies_per_second()));
    uint64_t next = current_jiffy();
    for (;;) {
        const uint64_t now = current_jiffy();
        if (now >= end) return;
        if (now >= next) {
            net_update(node, now);
            NetEvent e;
            while (net_next_event(node, &e)) {
            }
            const uint32_t position = uint32_t(now);
            if (net_peer_connected(node, 0)) net_send(node, 0, NET_UNRELIABLE, &position, sizeof position);
            net_flush(node, now);
            next += period;
            if (next < now) next = now + period;
        }
        const uint64_t wait = next > now ? next - now : 0;
        net_wait(node, int(wait * 1000 / jiffies_per_second()) + 1);
    }
}

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_IdleLoopCpuShare(benchmark::State& state)
{
    init_sockets();
    const double seconds = 4;
    for (auto _ : state) {
        NetHostConfig hc{};
        hc.max_clients = 4;
        NetNode* host = nullptr;
        if (net_host_create(&hc, &host) != NET_OK) {
            state.SkipWithError("no host");
            return;
        }
        NetClientConfig cc{};
        resolve_address("127.0.0.1:1", &cc.ip, &cc.port);
        cc.port = net_local_port(host);
        NetNode* client = nullptr;
        if (net_client_create(&cc, &client) != NET_OK) {
            state.SkipWithError("no client");
            return;
        }
        const double cpu0 = process_cpu_seconds();
        const uint64_t wall0 = current_jiffy();
        std::thread h([&] { idle_loop(host, seconds); });
        idle_loop(client, seconds);
        h.join();
        const double wall = double(current_jiffy() - wall0) / double(jiffies_per_second());
        const double cpu = process_cpu_seconds() - cpu0;
        // Two loops ran: each one's share of a core.
        state.counters["cpu_percent_per_loop"] = 100 * cpu / wall / 2;
        NetPeerHealth health{};
        if (net_peer_health(client, 0, &health) == NET_OK) state.counters["rtt_ms"] = health.rtt_ms;
        net_destroy(client);
        net_destroy(host);
    }
}
BENCHMARK(BM_IdleLoopCpuShare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Datagrams carried at once between two nodes of the seam (no network):
// the cost is the layer's own.
struct Pair {
    NetNode* host = nullptr;
    NetNode* client = nullptr;
    uint64_t now = 1;
    std::vector<NetCoreDatagram> out;
    uint32_t host_ip = 0, client_ip = 0;

    Pair()
    {
        NetHostConfig hc{};
        hc.port = 4000;
        hc.max_clients = 1;
        net_core_host_create(&hc, 1, &host);
        const uint8_t h[4] = {10, 0, 0, 1}, c[4] = {10, 0, 0, 2};
        host_ip = pack_ip(h);
        client_ip = pack_ip(c);
        NetClientConfig cc{};
        cc.ip = host_ip;
        cc.port = 4000;
        net_core_client_create(&cc, 2, &client);
        net_set_send_rate(host, -1, 1e12);
        for (int i = 0; i < 20 && !net_peer_connected(client, 0); ++i) step();
        net_set_send_rate(client, 0, 1e12);
    }
    ~Pair()
    {
        net_destroy(client);
        net_destroy(host);
    }
    size_t step()
    {
        now += jiffies_per_second() / 1000;
        net_update(host, now);
        net_update(client, now);
        size_t large = 0;
        NetEvent e;
        while (net_next_event(host, &e)) {
            if (e.type == NET_EVENT_LARGE_MESSAGE) large = e.len;
        }
        while (net_next_event(client, &e)) {
        }
        net_flush(host, now);
        net_flush(client, now);
        out.clear();
        net_core_take_sent(client, &out);
        for (const auto& d : out) net_core_receive(host, now, client_ip, 5000, d.bytes.data(), d.bytes.size());
        out.clear();
        net_core_take_sent(host, &out);
        for (const auto& d : out) net_core_receive(client, now, host_ip, 4000, d.bytes.data(), d.bytes.size());
        return large;
    }
};

void BM_LargeMessage256KiB(benchmark::State& state)
{
    Pair pair;
    if (!net_peer_connected(pair.client, 0)) {
        state.SkipWithError("no session");
        return;
    }
    std::vector<uint8_t> message(NET_MAX_LARGE_MESSAGE, 0x5A);
    for (auto _ : state) {
        if (net_send_large(pair.client, 0, message.data(), message.size()) != NET_OK) {
            state.SkipWithError("not queued");
            return;
        }
        while (pair.step() == 0) {
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * NET_MAX_LARGE_MESSAGE);
    state.counters["ns_per_byte"] = benchmark::Counter(
        double(state.iterations()) * double(NET_MAX_LARGE_MESSAGE),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LargeMessage256KiB)->Unit(benchmark::kMillisecond);

}  // namespace
