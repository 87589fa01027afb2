// A transfer end in its own process, for the tests.
//   kibrax_net_peer receive FOLDER CODE PORTFILE STOPFILE
//                                         writes its port to PORTFILE, runs until STOPFILE exists,
//                                         prints the stats
//   kibrax_net_peer send SOURCE PORT CODE prints the stats or "ERROR text"
//   kibrax_net_peer lan SECONDS           a receiver with the product's broadcast beacon and a
//                                         listener beside it; only ever run inside a network
//                                         namespace that the test made
#include <atomic>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "net/discovery.h"
#include "net/receiver.h"
#include "net/sender.h"
#include "support/temp_folder.h"

using namespace kibrax::net;

namespace {

// Runs one end of a transfer as a process of its own and reports on standard output, in lines that
// start with a fixed word. The first argument and the argument count choose the mode. The two
// receiving modes share an order: start the receiver, publish its port, wait, set the stop flag,
// then join. The exit code is 0 for a session that ran, even if it lists refused or failed files,
// 1 for one that failed and 2 for arguments that fit no mode.
void print_list(const char* name, const std::vector<std::string>& list) {
    for (const auto& s : list) std::printf("%s %s\n", name, s.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    // The count includes the program name and the mode, so 6 means four operands.
    if (mode == "receive" && argc == 6) {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        ReceiverOptions o;
        o.bind_address = "127.0.0.1";
        // Without a beacon target this receiver is not announced; the test learns its port from
        // PORTFILE.
        o.beacon.reset();
        auto h = start_receiver(argv[2], 0, argv[3], *stop, nullptr, o);
        if (!h.has_value()) {
            std::printf("ERROR %s\n", h.error().message().c_str());
            return 1;
        }
        {
            // The port is written under a temporary name and then renamed, so a test polling for
            // PORTFILE cannot find it empty or half written.
            std::string tmp = std::string(argv[4]) + ".tmp";
            FILE* f = std::fopen(tmp.c_str(), "w");
            if (f == nullptr) return 1;
            std::fprintf(f, "%u", h->port());
            std::fclose(f);
            std::rename(tmp.c_str(), argv[4]);
        }
        while (access(argv[5], F_OK) != 0) usleep(20'000);
        // The flag must be set before the join, which waits for the receiver to end.
        stop->store(true);
        auto stats = h->join();
        if (!stats.has_value()) {
            std::printf("ERROR %s\n", stats.error().message().c_str());
            return 1;
        }
        std::printf("files %llu bytes %llu dirs %llu encrypted %d\n", (unsigned long long)stats->files,
                    (unsigned long long)stats->bytes, (unsigned long long)stats->dirs, stats->encrypted ? 1 : 0);
        // One line per entry, after the totals; these entries do not change the exit code.
        print_list("refused", stats->refused);
        print_list("error", stats->errors);
        return 0;
    }
    if (mode == "send" && argc == 5) {
        // Nothing sets this flag, so the session runs to its own end.
        std::atomic<bool> stop{false};
        auto stats = net_send_session(argv[2], "127.0.0.1", static_cast<uint16_t>(std::stoi(argv[3])), argv[4], stop,
                                      nullptr);
        if (!stats.has_value()) {
            std::printf("ERROR %s\n", stats.error().message().c_str());
            return 1;
        }
        std::printf("files %llu bytes %llu dirs %llu resumed %llu skipped %llu\n", (unsigned long long)stats->files,
                    (unsigned long long)stats->bytes, (unsigned long long)stats->dirs,
                    (unsigned long long)stats->resumed, (unsigned long long)stats->skipped);
        print_list("mismatched", stats->mismatched);
        print_list("error", stats->errors);
        return 0;
    }
    if (mode == "lan" && argc == 3) {
        auto ip = local_ipv4();
        std::printf("IP %s\n", ip ? ip->c_str() : "-");
        auto stop = std::make_shared<std::atomic<bool>>(false);
        const kibrax::testing::TempFolder dir("kibrax-lan");
        // Passing no options keeps the default beacon, unlike the receive mode, which turns it
        // off.
        auto h = start_receiver(dir.path(), 0, "000000", *stop, nullptr);  // default beacon: broadcast
        if (!h.has_value()) {
            std::printf("ERROR %s\n", h.error().message().c_str());
            return 1;
        }
        std::printf("PORT %u\n", h->port());
        // Blocks for the given seconds while the receiver announces itself in the background, so
        // the list should hold this very process.
        auto peers = discovery_listen(std::stoull(argv[2]));
        stop->store(true);
        (void)h->join();
        // The fields are split by a bar because a computer name may contain spaces.
        for (const auto& p : peers) std::printf("PEER %s|%s|%u\n", p.name.c_str(), p.host.c_str(), p.port);
        return 0;
    }
    return 2;
}
