// torvik's reading of the package power items: the measured power in watts
// with one decimal (in listings and as a watched sensor), the limit in whole
// watts, and nothing for other items.
#include <gtest/gtest.h>

#include "tools/torvik/power_view.h"
#include "tools/torvik/sensor_view.h"

namespace {

constexpr ItemId kPptValue = 0x0B060082, kPptLimit = 0x0B060081, kPptCtrl = 0x0B060080;

TEST(PowerView, MeasuredPowerIsInTenthsOfAWattTheLimitInWatts) {
    EXPECT_EQ(torvik::PackagePowerText({.id = kPptValue}, 500), "50.0 W");
    EXPECT_EQ(torvik::PackagePowerText({.id = kPptValue}, 1253), "125.3 W");
    EXPECT_EQ(torvik::PackagePowerText({.id = kPptValue}, 0), "0.0 W");
    EXPECT_EQ(torvik::PackageWatts({.id = kPptValue}, 655), 65.5);
    EXPECT_EQ(torvik::PackagePowerText({.id = kPptLimit}, 95), "95 W");
    EXPECT_EQ(torvik::PackageWatts({.id = kPptLimit}, 253), 253.0);
    EXPECT_FALSE(torvik::PackagePowerText({.id = kPptCtrl}, 1));
    EXPECT_FALSE(torvik::PackageWatts({.id = 0x06030012}, 450));
}

TEST(PowerView, MeasuredPowerIsWatchedAsASensor) {
    const ItemInfo value{.id = kPptValue, .minimum = 0xFF000000, .step = 100, .count = 40951};
    ASSERT_EQ(torvik::SensorKindOf(value), torvik::SensorKind::Power);
    EXPECT_FALSE(torvik::SensorKindOf({.id = kPptLimit}));
    ItemStatus s{};
    s.status = STATUS_OK;
    s.value = 650;
    EXPECT_EQ(torvik::SensorText(torvik::SensorKind::Power, s), "65.0 W");
    s.status = STATUS_FAILED;
    EXPECT_EQ(torvik::SensorText(torvik::SensorKind::Power, s), "unavailable");
    EXPECT_EQ(torvik::SensorRangeText(torvik::SensorKind::Power, value), "0.0..4095.0 W");
    EXPECT_STREQ(torvik::SensorUnit(torvik::SensorKind::Power), "W");
}

}  // namespace
