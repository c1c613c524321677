#pragma once

#include <string_view>

// The media layer's own texts, used exactly as they stand; viewers see several of them.
namespace media::texts {

inline constexpr std::string_view NO_MEDIA_FOUNDATION = "Media Foundation 없음";
inline constexpr std::string_view NO_ENCODER = "H.264 인코더 없음: ";
inline constexpr std::string_view INVALID = "잘못된 입력: ";

// Colour conversion.
inline constexpr std::string_view PROCESSOR_SIZE_ZERO = "영상 처리기 크기가 0";
inline constexpr std::string_view PROCESSOR_FORMAT = "영상 처리기가 지원하지 않는 형식";
inline constexpr std::string_view INPUT_MISMATCH = "입력 텍스처가 처리기의 크기·형식과 다름";
inline constexpr std::string_view OUTPUT_MISMATCH = "출력 텍스처가 처리기의 크기·형식과 다름";

// Output normalisation.
inline constexpr std::string_view NOT_LENGTH_PREFIXED = "인코더 출력이 AVCC 길이 접두로 나뉘지 않음";

// Runtime and samples.
inline constexpr std::string_view SAMPLE_TOO_LARGE = "샘플이 너무 큼";

// The encoder facade.
inline constexpr std::string_view SIZE_NOT_EVEN = "인코딩 크기는 2 이상의 짝수";
inline constexpr std::string_view RATE_ZERO = "fps·kbps는 0보다 커야 함";
inline constexpr std::string_view INPUT_NOT_BGRA = "인코더 입력은 BGRA 텍스처";
inline constexpr std::string_view DESCRIPTION_HARDWARE = "hardware: ";
inline constexpr std::string_view DESCRIPTION_SOFTWARE = "software (하드웨어 실패: ";
inline constexpr std::string_view BOTH_FAILED_HARDWARE = "하드웨어: ";
inline constexpr std::string_view BOTH_FAILED_SOFTWARE = "; 소프트웨어: ";
inline constexpr std::string_view FALLBACK_FAILED_HARDWARE = "하드웨어 실패(";
inline constexpr std::string_view FALLBACK_FAILED_SOFTWARE = ") 뒤 소프트웨어: ";

// The hardware transform.
inline constexpr std::string_view NO_HARDWARE_ENCODER = "하드웨어 H.264 인코더 MFT 없음";
inline constexpr std::string_view NOT_ASYNC = "비동기가 아닌 하드웨어 MFT";
inline constexpr std::string_view NO_NAME = "이름 없음";
inline constexpr std::string_view NO_NV12_TEXTURE = "NV12 텍스처를 못 만듦";
inline constexpr std::string_view SLOT_TIMEOUT = "하드웨어 인코더가 입력 텍스처를 놓아주지 않음";
inline constexpr std::string_view NO_SLOT = "입력 칸 없음";
inline constexpr std::string_view INPUT_TIMEOUT = "하드웨어 인코더가 입력을 받지 않음";
inline constexpr std::string_view DRAIN_TIMEOUT = "하드웨어 인코더 드레인이 끝나지 않음";

}  // namespace media::texts
