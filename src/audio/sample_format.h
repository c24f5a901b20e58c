// Device sample formats and the conversions between them and the engine's 32-bit float samples.
//
// The engine consumes five interleaved formats (F32, I16, I32, F64, U16); a device layer may also
// report I8, I64, U8, U32 and U64, which are never chosen. Names are in capitals everywhere.
//
//   float x = to_f32(std::int16_t{16384});          // 0.5
//   std::uint16_t u = from_f32<std::uint16_t>(0.f);  // 32768
//
// Conversions are pure functions; they never allocate and are safe on a device thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace kelu_audio {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

std::string_view format_name(SampleFormat f);

// The rank among the consumable formats, lower preferred (F32 0, I16 1, I32 2, F64 3, U16 4);
// nullopt for a format the engine never consumes.
std::optional<int> format_rank(SampleFormat f);
inline bool is_consumable(SampleFormat f) { return format_rank(f).has_value(); }

// Bytes of one sample; 0 for a format the engine never consumes.
std::size_t format_size(SampleFormat f);

// ---- device sample to float (capture) ---------------------------------------------------------

inline float to_f32(float x) { return x; }
inline float to_f32(double x) { return static_cast<float>(x); }
inline float to_f32(std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
inline float to_f32(std::int32_t x) { return static_cast<float>(static_cast<double>(x) / 2147483648.0); }
inline float to_f32(std::uint16_t x) {
    return static_cast<float>(static_cast<int>(x) - 32768) * (1.0f / 32768.0f);
}

// ---- float to device sample (playback) --------------------------------------------------------
// Integer formats truncate toward zero after clamping; a value that is not a number becomes 0.

template <class T>
T from_f32(float x);

template <>
inline float from_f32<float>(float x) { return x; }
template <>
inline double from_f32<double>(float x) { return static_cast<double>(x); }
template <>
inline std::int16_t from_f32<std::int16_t>(float x) {
    if (std::isnan(x)) return 0;
    float v = x * 32768.0f;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(v);
}
template <>
inline std::int32_t from_f32<std::int32_t>(float x) {
    if (std::isnan(x)) return 0;
    float v = x * 2147483648.0f;
    if (v >= 2147483648.0f) return 2147483647;
    if (v <= -2147483648.0f) return -2147483647 - 1;
    return static_cast<std::int32_t>(v);
}
template <>
inline std::uint16_t from_f32<std::uint16_t>(float x) {
    if (std::isnan(x)) return 0;
    float v = (x + 1.0f) * 32768.0f;
    if (v >= 65535.0f) return 65535;
    if (v <= 0.0f) return 0;
    return static_cast<std::uint16_t>(v);
}

// Calls fn(T{}) with the sample type of a consumable format (float, std::int16_t, std::int32_t,
// double, std::uint16_t); returns false, calling nothing, for any other format.
template <class Fn>
bool visit_sample_type(SampleFormat f, Fn&& fn) {
    switch (f) {
        case SampleFormat::F32: fn(float{}); return true;
        case SampleFormat::I16: fn(std::int16_t{}); return true;
        case SampleFormat::I32: fn(std::int32_t{}); return true;
        case SampleFormat::F64: fn(double{}); return true;
        case SampleFormat::U16: fn(std::uint16_t{}); return true;
        default: return false;
    }
}

// The value written into a channel beyond the second: silence of the format.
template <class T>
constexpr T extra_channel_value() {
    if constexpr (std::is_same_v<T, std::uint16_t>) return 32768;
    else return T{};
}

}  // namespace kelu_audio
