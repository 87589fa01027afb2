// A service's type from its key and its running state from "sc query", on a
// test machine with a fake sc.
#include "registry/registry.h"

#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/test_machine.h"

namespace kibrax::registry {
namespace {

using kibrax::testing::FakeReply;

// The tests combine two sources: the service's registry key gives its type, and the output of "sc
// query" tells whether it runs. The fixture supplies the keys, and FakeTools supplies an sc that
// answers by its arguments. Each source can fail alone: without a key the type is 0, and without a
// usable answer the service counts as stopped.
constexpr std::string_view kRunning =
    "\r\nSERVICE_NAME: Svc\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
    "        STATE              : 4  RUNNING\r\n"
    "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n";
constexpr std::string_view kStopped =
    "\r\nSERVICE_NAME: Drv\r\n        TYPE               : 1  KERNEL_DRIVER\r\n"
    "        STATE              : 1  STOPPED\r\n";

class ServiceStateTest : public ::testing::Test {
protected:
    // Odd stores its type as binary 02 09. The expected type is 2, the first byte, not 0x0902
    // (2306).
    kibrax::testing::TestMachine machine_ = kibrax::testing::TestMachine::create(R"({
        "registry": [
            {"key": "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Svc",
             "values": [{"name": "Type", "type": "REG_DWORD", "data": 16}]},
            {"key": "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Drv",
             "values": [{"name": "Type", "type": "REG_DWORD", "data": 1}]},
            {"key": "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Odd",
             "values": [{"name": "Type", "type": "REG_BINARY", "data": "02 09"}]}
        ]
    })");
};

TEST_F(ServiceStateTest, ReadsTheTypeAndAsksScWhetherItRuns) {
    kibrax::testing::FakeTools tools;
    FakeReply unknown;
    unknown.out = "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n";
    unknown.exit_code = 1060;
    // This is the answer for any service without a reply of its own, here Odd and Missing.
    tools.install("sc", unknown);
    auto answer = [](std::string name, std::string_view out) {
        FakeReply r;
        r.args = {"query", std::move(name)};
        r.out = std::string(out);
        return r;
    };
    tools.reply("sc", answer("Svc", kRunning));
    tools.reply("sc", answer("Drv", kStopped));

    // 16 comes from the key; sc prints the same type in hexadecimal, as 10.
    EXPECT_EQ(service_type_and_state("Svc"), (ServiceFacts{16, true}));
    EXPECT_EQ(service_type_and_state("Drv"), (ServiceFacts{1, false}));
    EXPECT_EQ(service_type_and_state("Odd"), (ServiceFacts{2, false}));
    EXPECT_EQ(service_type_and_state("Missing"), (ServiceFacts{0, false}));
    // One sc call per service, even for Missing, which has no key.
    ASSERT_EQ(tools.calls("sc").size(), 4u);
    EXPECT_EQ(tools.calls("sc")[0].args, (std::vector<std::string>{"query", "Svc"}));
}

TEST_F(ServiceStateTest, WithoutScNothingRuns) {
    kibrax::testing::FakeTools tools;  // its folder first on PATH, and no sc in it
    // The type still comes from the key; only the running state falls back to false.
    EXPECT_EQ(service_type_and_state("Svc"), (ServiceFacts{16, false}));
}

}  // namespace
}  // namespace kibrax::registry
