#pragma once

// The texts of the File channel: what viewers receive in Error and what the log says.

#include <string_view>

namespace agent {

inline constexpr std::string_view FILE_LOG_TARGET = "pelloquarden_agent::file";

namespace file_text {

// Listings.
inline constexpr std::string_view LISTINGS_BUSY = "폴더 목록 요청이 밀려 있습니다";
inline constexpr std::string_view NOT_ABSOLUTE = "절대 경로가 아닙니다(예: /폴더/파일): {}";
inline constexpr std::string_view CANNOT_OPEN_FOLDER = "폴더를 열 수 없음";
inline constexpr std::string_view LISTING_FAILED = "목록 작업 실패";
inline constexpr std::string_view BACKGROUND_TASK_FAILED = "background task failed";

// The transfer registry.
inline constexpr std::string_view SAME_ID_RUNNING = "같은 id 의 전송이 진행 중";
inline constexpr std::string_view TOO_MANY_TRANSFERS = "동시 전송은 {}개까지입니다";
inline constexpr std::string_view CHUNK_TOO_LARGE = "조각이 너무 큽니다";
inline constexpr std::string_view SENT_WITHOUT_ACK = "확인(Ack)을 기다리지 않고 너무 많이 보냈습니다";
inline constexpr std::string_view LOG_ABORTED = "파일 전송 {} 중단 — {} — {}";
inline constexpr std::string_view LOG_CANCEL_REQUESTED = "파일 전송 {} 취소 요청 — {}";
inline constexpr std::string_view LOG_SHUTDOWN_OVERDUE = "파일 전송 정리가 {} 안에 끝나지 않음 — {}";

// Uploads.
inline constexpr std::string_view FOLDER_AT_TARGET = "같은 이름의 폴더가 있습니다";
inline constexpr std::string_view TARGET_EXISTS = "이미 있는 파일입니다";
inline constexpr std::string_view CANNOT_CREATE_FOLDER = "폴더를 만들 수 없음";
inline constexpr std::string_view CANNOT_CREATE_PARTIAL = "임시 파일을 만들 수 없음";
inline constexpr std::string_view MORE_THAN_ANNOUNCED = "알린 크기보다 많은 데이터";
inline constexpr std::string_view WRITE_FAILED = "쓰기 실패";
inline constexpr std::string_view SIZE_MISMATCH = "받은 크기 {} B ≠ 알린 크기 {} B";
inline constexpr std::string_view DIGEST_MISMATCH = "지문이 다릅니다(받은 쪽 {})";
inline constexpr std::string_view APPEARED_DURING_UPLOAD = "올리는 사이에 같은 이름의 파일이 생겼습니다";
inline constexpr std::string_view CANNOT_MOVE_INTO_PLACE = "제자리로 옮길 수 없음(대상이 사용 중일 수 있음)";
inline constexpr std::string_view LOG_UPLOAD_START = "파일 올림 시작 {} — {} ({} B) — {}";
inline constexpr std::string_view LOG_UPLOAD_DONE = "파일 올림 완료 {} — {}";
inline constexpr std::string_view LOG_UPLOAD_QUIET = "파일 올림 취소·끊김 {} — {}";
inline constexpr std::string_view LOG_UPLOAD_FAILED = "파일 올림 실패 {} — {} — {}";
inline constexpr std::string_view LOG_UPLOAD_LEFT_IN_PLACE =
    "파일 올림 {}: 제자리로 옮기는 중에 취소가 와서, 옮긴 채로 둠 — {}";
inline constexpr std::string_view PARTIAL_SUFFIX = ".pelloquarden-part";

// Downloads.
inline constexpr std::string_view FOLDER_NOT_DOWNLOADABLE = "폴더는 받을 수 없습니다";
inline constexpr std::string_view NOT_REGULAR_FILE = "일반 파일이 아닙니다";
inline constexpr std::string_view CANNOT_OPEN = "열 수 없음";
inline constexpr std::string_view READ_FAILED = "읽기 실패";
inline constexpr std::string_view LOG_DOWNLOAD_START = "파일 받기 시작 {} — {} — {}";
inline constexpr std::string_view LOG_DOWNLOAD_DONE = "파일 받기 완료 {} — {} ({} B)";
inline constexpr std::string_view LOG_DOWNLOAD_QUIET = "파일 받기 취소·끊김 {} — {}";
inline constexpr std::string_view LOG_DOWNLOAD_FAILED = "파일 받기 실패 {} — {} — {}";

}  // namespace file_text

}  // namespace agent
