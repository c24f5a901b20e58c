/*
 * Pins down the conversions between float samples and device sample types in both directions, then
 * the names and ranks of the formats. Results are compared exactly, without tolerance, so a change
 * in scaling or rounding fails the tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "src/audio/sample_format.h"

namespace kelu_audio {
namespace {

TEST(SampleConversion, DeviceSamplesToFloat) {
    // Unsigned samples are centred before scaling: U16 65535 gives (65535 - 32768) / 32768 =
    // 0.999969482421875. The I32 maximum needs 31 bits but float keeps 24, so it rounds up to 1.
    struct Case {
        const char* what;
        float got;
        float want;
    } cases[] = {
        {"I16 -32768", to_f32(std::int16_t{-32768}), -1.0f},
        {"I16 16384", to_f32(std::int16_t{16384}), 0.5f},
        {"I16 32767", to_f32(std::int16_t{32767}), 32767.0f / 32768.0f},
        {"U16 32768", to_f32(std::uint16_t{32768}), 0.0f},
        {"U16 0", to_f32(std::uint16_t{0}), -1.0f},
        {"U16 65535", to_f32(std::uint16_t{65535}), 0.999969482421875f},
        {"I32 min", to_f32(std::int32_t{std::numeric_limits<std::int32_t>::min()}), -1.0f},
        {"I32 max rounds to 1", to_f32(std::int32_t{std::numeric_limits<std::int32_t>::max()}), 1.0f},
        {"I32 half", to_f32(std::int32_t{1 << 30}), 0.5f},
        {"F64 rounds to f32", to_f32(0.1), 0.1f},
        {"F32 unchanged beyond 1", to_f32(1.75f), 1.75f},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(SampleConversion, FloatToDeviceSamplesClampTruncateAndZeroNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The scale is 32768 and the fraction is cut: 0.99999 gives 32767.67 and so 32767, while 1.0
    // gives 32768 and is clamped.
    struct I16Case {
        float x;
        std::int16_t want;
    } i16[] = {{1.0f, 32767}, {-1.0f, -32768}, {0.5f, 16384}, {2.0f, 32767}, {-3.0f, -32768},
               {0.99999f, 32767}, {-0.00002f, 0} /* -0.65 truncates toward zero */, {nan, 0}};
    for (const auto& c : i16) EXPECT_EQ(from_f32<std::int16_t>(c.x), c.want) << c.x;

    // Zero maps to 32768, so 0.5 gives 16384 + 32768 = 49152. NaN becomes the number 0, which is
    // the lowest level here, not the midpoint.
    struct U16Case {
        float x;
        std::uint16_t want;
    } u16[] = {{0.0f, 32768}, {-1.0f, 0}, {1.0f, 65535}, {-2.0f, 0}, {0.5f, 49152}, {nan, 0}};
    for (const auto& c : u16) EXPECT_EQ(from_f32<std::uint16_t>(c.x), c.want) << c.x;

    struct I32Case {
        float x;
        std::int32_t want;
    } i32[] = {{1.0f, 2147483647}, {-1.0f, -2147483647 - 1}, {0.5f, 1073741824}, {4.0f, 2147483647},
               {-4.0f, -2147483647 - 1}, {nan, 0}};
    for (const auto& c : i32) EXPECT_EQ(from_f32<std::int32_t>(c.x), c.want) << c.x;

    EXPECT_EQ(from_f32<float>(1.5f), 1.5f);
    EXPECT_EQ(from_f32<double>(0.1f), static_cast<double>(0.1f));
    // These equal what a float 0.0 converts to, hence the midpoint for U16.
    EXPECT_EQ(extra_channel_value<std::uint16_t>(), 32768);
    EXPECT_EQ(extra_channel_value<std::int16_t>(), 0);
    EXPECT_EQ(extra_channel_value<float>(), 0.0f);
}

TEST(SampleConversion, NamesAndRanks) {
    EXPECT_EQ(format_name(SampleFormat::F32), "F32");
    EXPECT_EQ(format_name(SampleFormat::U8), "U8");
    const SampleFormat consumable[] = {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::F64,
                                       SampleFormat::U16};
    // The rank is the position in this list, from F32 at 0 to U16 at 4.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(format_rank(consumable[i]), i);
    for (auto f : {SampleFormat::I8, SampleFormat::I64, SampleFormat::U8, SampleFormat::U32, SampleFormat::U64})
        EXPECT_FALSE(is_consumable(f)) << format_name(f);
}

}  // namespace
}  // namespace kelu_audio
