// The session layer's cost per datagram: sealing and opening a datagram of
// the largest size (1,200 bytes: a 17-byte clear header as associated
// data, 1,167 bytes sealed, the 16-byte tag), and the computation of one
// whole handshake between two nodes of the seam (key pairs, exchanges,
// derivations, checks and the datagrams), without a network.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "net_crypto.h"
#include "net_session.h"
#include "net_session_core.h"
#include "udp.h"

namespace {

constexpr size_t kHeader = NET_CORE_HEADER;
constexpr size_t kPlain = NET_MAX_DATAGRAM - NET_CORE_HEADER - NET_CORE_SEAL;

void BM_Seal1200(benchmark::State& state)
{
    netcrypto::ready();
    uint8_t key[32] = {1, 2, 3};
    std::vector<uint8_t> plain(kPlain, 0x5A), datagram(NET_MAX_DATAGRAM, 0);
    uint64_t number = 1;
    for (auto _ : state) {
        netcrypto::seal(datagram.data() + kHeader, plain.data(), plain.size(), datagram.data(), kHeader,
                        number++, key);
        benchmark::DoNotOptimize(datagram.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * NET_MAX_DATAGRAM);
}
BENCHMARK(BM_Seal1200);

void BM_Open1200(benchmark::State& state)
{
    netcrypto::ready();
    uint8_t key[32] = {1, 2, 3};
    std::vector<uint8_t> plain(kPlain, 0x5A), datagram(NET_MAX_DATAGRAM, 0), out(kPlain);
    netcrypto::seal(datagram.data() + kHeader, plain.data(), plain.size(), datagram.data(), kHeader, 7, key);
    for (auto _ : state) {
        const bool ok = netcrypto::open(out.data(), datagram.data() + kHeader, NET_MAX_DATAGRAM - kHeader,
                                        datagram.data(), kHeader, 7, key);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * NET_MAX_DATAGRAM);
}
BENCHMARK(BM_Open1200);

// Two seam nodes joined, from the first greeting to both sides connected (no join secret: its stretching is once per node, not per
// handshake).
void BM_Handshake(benchmark::State& state)
{
    const uint64_t ms = jiffies_per_second() / 1000;
    uint64_t seed = 1;
    for (auto _ : state) {
        NetHostConfig hc{};
        hc.port = 4000;
        hc.max_clients = 1;
        NetClientConfig cc{};
        cc.ip = 0x0100007F;
        cc.port = 4000;
        NetNode *host = nullptr, *client = nullptr;
        state.PauseTiming();  // making the nodes (their queues) is not the handshake
        net_core_host_create(&hc, seed++, &host);
        net_core_client_create(&cc, seed++, &client);
        state.ResumeTiming();
        uint64_t now = 1000 * ms;
        std::vector<NetCoreDatagram> out;
        for (int step = 0; step < 4 && !net_peer_connected(client, 0); ++step) {
            net_update(client, now);
            out.clear();
            net_core_take_sent(client, &out);
            for (auto& d : out) net_core_receive(host, now, cc.ip, 5000, d.bytes.data(), d.bytes.size());
            out.clear();
            net_core_take_sent(host, &out);
            for (auto& d : out) net_core_receive(client, now, cc.ip, 4000, d.bytes.data(), d.bytes.size());
            now += ms;
        }
        if (!net_peer_connected(client, 0)) state.SkipWithError("no session");
        state.PauseTiming();
        net_destroy(host);
        net_destroy(client);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

}  // namespace
