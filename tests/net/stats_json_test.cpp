// The records reach the page with their fields in declared order.
#include "net/stats_json.h"

#include <gtest/gtest.h>

namespace kibrax::net {
namespace {

// Each expected text is compared whole, so a field that is renamed, moved, added or left out fails
// the test. Fields left unset show their defaults: encrypted is true in SendStats and false in
// ReceiveStats, and empty lists print as [] instead of vanishing.
TEST(StatsJson, DeclaredOrderForEvents) {
    SendStats s;
    s.files = 2;
    s.bytes = 10;
    s.mismatched = {"Docs/a.txt"};
    s.seconds = 1.5;
    EXPECT_EQ(json::write_compact(s),
              R"({"files":2,"bytes":10,"dirs":0,"skipped":0,"resumed":0,"encrypted":true,)"
              R"("mismatched":["Docs/a.txt"],"errors":[],"cancelled":false,"seconds":1.5,"unverified":[]})");
    ReceiveStats r;
    r.refused = {"../x"};
    EXPECT_EQ(json::write_compact(r),
              R"({"files":0,"bytes":0,"dirs":0,"encrypted":false,"refused":["../x"],"errors":[],"pairing_refused":0})");
    EXPECT_EQ(json::write_compact(NetPeer{"PC", "10.0.0.2", 50506, "", 0}),
              R"({"name":"PC","host":"10.0.0.2","port":50506,"token":"","seen_ms_ago":0})");
}

}  // namespace
}  // namespace kibrax::net
