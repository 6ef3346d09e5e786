// Fixture for the QDC plugin tests: every test loads the plugin afresh (so the
// node tree and its ids start empty), talks to it only through its exports, and
// unloads it at the end, checking that the library really left the process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "kelvra_seam.h"
#include "qdc_plugin_loader.h"

// Polls `condition` until it holds or `timeout` passes; true when it held.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Frees a block through the plugin if the test leaves before doing so.
class BlockGuard {
public:
    BlockGuard(QdcPluginLoader &plugin, uint32_t handle, const char *endpoint)
        : plugin_(plugin), handle_(handle), endpoint_(endpoint)
    {
    }
    ~BlockGuard()
    {
        if (block.records) {
            plugin_.FreePointerByQuery(handle_, endpoint_, &block);
        }
    }
    BlockGuard(const BlockGuard &) = delete;
    BlockGuard &operator=(const BlockGuard &) = delete;

    PluginDataBlock block{};

private:
    QdcPluginLoader &plugin_;
    uint32_t handle_;
    const char *endpoint_;
};

constexpr const char *kEnergyPair = "endpoints\\energy_pair";
constexpr const char *kWaveform = "endpoints\\waveform";
constexpr const char *kRateCounters = "endpoints\\rate_counters";

class QdcPluginTest : public ::testing::Test {
protected:
    QdcPluginTest() : plugin(QDC_PLUGIN_PATH) {}

    void SetUp() override
    {
        const std::string error = plugin.Load();
        ASSERT_EQ(error, "") << plugin.Path();
        ASSERT_EQ(kelvra_seam::Bind(plugin.Handle()), "");
    }

    void TearDown() override
    {
        EXPECT_TRUE(plugin.Unload()) << "the plugin stayed loaded after dlclose";
        kelvra_seam::Unbind();
    }

    // Opens a simulated board; the test fails if it is refused.
    uint32_t OpenSim()
    {
        uint32_t handle = 0;
        EXPECT_EQ(plugin.Open("M4410:sim:0", &handle), 0);
        return handle;
    }

    int32_t Set(uint32_t handle, const std::string &path, const std::string &value)
    {
        return plugin.SetValueByQuery(handle, path.c_str(), value.c_str());
    }

    int32_t Command(uint32_t handle, const std::string &name)
    {
        return plugin.SendCommandByQuery(handle, ("commands\\" + name).c_str());
    }

    std::string Name(uint32_t id)
    {
        char name[VARKOS2_NAME_TEXT_ROOM] = "<untouched>";
        uint32_t type = 99;
        plugin.GetNodeProperties(id, name, &type);
        return name;
    }

    // Registers of the n-th board that asked for a connection.
    KelvraSimTestRegisters Registers(size_t board = 0)
    {
        KelvraSimTestRegisters r{};
        const auto connections = kelvra_seam::Connections();
        EXPECT_LT(board, connections.size());
        if (board < connections.size()) {
            EXPECT_EQ(kelvra_seam::ReadRegisters(connections[board], &r), 0);
        }
        return r;
    }

    // Settings that make every pair produce events.
    void ConfigureForData(uint32_t handle)
    {
        ASSERT_EQ(Set(handle, "general_config\\trigger_mask", "-1"), 0);
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(Set(handle, "general_config\\int_gain_a_" + std::to_string(i), "1.0"), 0);
            ASSERT_EQ(Set(handle, "general_config\\int_gain_b_" + std::to_string(i), "1.0"), 0);
        }
        ASSERT_EQ(Command(handle, "send_configuration"), 0);
    }

    // Reads energy pairs until a read succeeds; the block is then the caller's.
    bool WaitForEnergy(uint32_t handle, PluginDataBlock &block)
    {
        return WaitFor([&] {
            block = PluginDataBlock{};
            return plugin.ReadDataByQuery(handle, kEnergyPair, 1000, &block) == 0;
        });
    }

    // True once every download that returned words has been enqueued.
    static bool ThreadSettled()
    {
        return kelvra_seam::Enqueues() == kelvra_seam::DownloadsWithWords();
    }

    QdcPluginLoader plugin;
};
