/*
 * Maps each sample format to its printable name, preference rank and byte size through plain
 * switches with no shared state.
 */
#include "src/audio/sample_format.h"

namespace kelu_audio {

std::string_view format_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    // Reached only by a value outside the enumerators, since the switch covers each of them.
    return "?";
}

// The formats ranked here must stay the same five that format_size and visit_sample_type handle;
// otherwise a format could count as consumable yet have size 0 or no sample type.
std::optional<int> format_rank(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32: return 0;
        case SampleFormat::I16: return 1;
        case SampleFormat::I32: return 2;
        case SampleFormat::F64: return 3;
        case SampleFormat::U16: return 4;
        default: return std::nullopt;
    }
}

std::size_t format_size(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32: return 4;
        case SampleFormat::I16: return 2;
        case SampleFormat::I32: return 4;
        case SampleFormat::F64: return 8;
        case SampleFormat::U16: return 2;
        default: return 0;
    }
}

}  // namespace kelu_audio
