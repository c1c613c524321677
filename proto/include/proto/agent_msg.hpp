#pragma once

// The agent connection: one message type per channel, the same type in both directions.
//   Control ControlMsg · Command CommandMsg · Video VideoMsg · Input InputMsg · File FileMsg ·
//   Clipboard ClipboardMsg
// Every decoder accepts every variant; which ones a side acts on is that side's business.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/wire.hpp"

namespace proto {

inline constexpr std::uint16_t PROTOCOL_VERSION = 4;

// ---- Control: handshake, log-in, liveness

namespace auth {
struct WrongCredentials {
  PROTO_RECORD(WrongCredentials);
};
struct Locked {
  std::uint32_t retry_after_secs = 0;  // rounded up, at least 1
  PROTO_RECORD(Locked, retry_after_secs);
};
}  // namespace auth

struct AuthFailure : std::variant<auth::WrongCredentials, auth::Locked> {
  using variant::variant;
};

namespace control {
struct Hello {
  std::uint16_t version = PROTOCOL_VERSION;
  std::string name;
  PROTO_RECORD(Hello, version, name);
};
struct Welcome {
  std::uint16_t version = PROTOCOL_VERSION;
  std::string name;
  PROTO_RECORD(Welcome, version, name);
};
struct Auth {
  std::string user;
  std::string password;
  PROTO_RECORD(Auth, user, password);
};
struct AuthOk {
  PROTO_RECORD(AuthOk);
};
struct AuthFailed {
  AuthFailure reason;
  PROTO_RECORD(AuthFailed, reason);
};
struct VersionMismatch {
  std::uint16_t version = PROTOCOL_VERSION;
  PROTO_RECORD(VersionMismatch, version);
};
struct Ping {
  std::uint64_t value = 0;
  PROTO_RECORD(Ping, value);
};
struct Pong {
  std::uint64_t value = 0;
  PROTO_RECORD(Pong, value);
};
}  // namespace control

struct ControlMsg : std::variant<control::Hello, control::Welcome, control::Auth, control::AuthOk, control::AuthFailed,
                                 control::VersionMismatch, control::Ping, control::Pong> {
  using variant::variant;
};

// ---- Command: scripts run by the agent

enum class OutputStream : std::uint32_t { Stdout, Stderr };
constexpr std::uint32_t wire_count(OutputStream) { return 2; }

namespace command {
struct Run {
  std::uint32_t id = 0;
  std::string script;
  PROTO_RECORD(Run, id, script);
};
struct Cancel {
  std::uint32_t id = 0;
  PROTO_RECORD(Cancel, id);
};
struct Output {
  std::uint32_t id = 0;
  OutputStream stream = OutputStream::Stdout;
  std::string text;
  PROTO_RECORD(Output, id, stream, text);
};
struct Exit {
  std::uint32_t id = 0;
  std::int32_t code = -1;  // -1 when unknown or cancelled
  PROTO_RECORD(Exit, id, code);
};
struct Error {
  std::uint32_t id = 0;
  std::string message;
  PROTO_RECORD(Error, id, message);
};
struct RunAsUser {
  std::uint32_t id = 0;
  std::string script;
  PROTO_RECORD(RunAsUser, id, script);
};
}  // namespace command

struct CommandMsg
    : std::variant<command::Run, command::Cancel, command::Output, command::Exit, command::Error, command::RunAsUser> {
  using variant::variant;
};

// ---- File: listings and transfers

struct DirEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since the Unix epoch; 0 when unknown
  PROTO_RECORD(DirEntry, name, is_dir, size, modified);
};

enum class FileErrorCode : std::uint32_t { Exists, NotFound, PermissionDenied, Busy, Invalid, Io, Mismatch };
constexpr std::uint32_t wire_count(FileErrorCode) { return 7; }

namespace file {
struct List {
  std::uint32_t id = 0;
  std::string path;  // empty: the drives
  PROTO_RECORD(List, id, path);
};
struct UploadStart {
  std::uint32_t id = 0;
  std::string path;
  std::uint64_t size = 0;
  bool overwrite = false;
  PROTO_RECORD(UploadStart, id, path, size, overwrite);
};
struct UploadEnd {
  std::uint32_t id = 0;
  std::array<std::uint8_t, 32> sha256{};
  PROTO_RECORD(UploadEnd, id, sha256);
};
struct Download {
  std::uint32_t id = 0;
  std::string path;
  PROTO_RECORD(Download, id, path);
};
struct Cancel {
  std::uint32_t id = 0;
  PROTO_RECORD(Cancel, id);
};
struct Listing {
  std::uint32_t id = 0;
  std::vector<DirEntry> entries;
  bool truncated = false;
  PROTO_RECORD(Listing, id, entries, truncated);
};
struct UploadReady {
  std::uint32_t id = 0;
  PROTO_RECORD(UploadReady, id);
};
struct DownloadBegin {
  std::uint32_t id = 0;
  std::uint64_t size = 0;
  PROTO_RECORD(DownloadBegin, id, size);
};
struct DownloadEnd {
  std::uint32_t id = 0;
  std::array<std::uint8_t, 32> sha256{};
  PROTO_RECORD(DownloadEnd, id, sha256);
};
struct UploadDone {
  std::uint32_t id = 0;
  PROTO_RECORD(UploadDone, id);
};
struct Error {
  std::uint32_t id = 0;
  FileErrorCode code = FileErrorCode::Io;
  std::string message;
  PROTO_RECORD(Error, id, code, message);
};
struct Chunk {
  std::uint32_t id = 0;
  Bytes data;
  PROTO_RECORD(Chunk, id, data);
};
struct Ack {
  std::uint32_t id = 0;
  std::uint64_t received = 0;  // running total
  PROTO_RECORD(Ack, id, received);
};
}  // namespace file

struct FileMsg : std::variant<file::List, file::UploadStart, file::UploadEnd, file::Download, file::Cancel,
                              file::Listing, file::UploadReady, file::DownloadBegin, file::DownloadEnd,
                              file::UploadDone, file::Error, file::Chunk, file::Ack> {
  using variant::variant;
};

// ---- Video: the remote screen. Shared with the helper pipe.

// The decoder checks no relation between fields: users must check rgba.size() == width * height * 4 (in 64 bits)
// before reading the image.
struct CursorShape {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  Bytes rgba;  // rows from the top, R G B A per pixel, no padding
  PROTO_RECORD(CursorShape, width, height, hot_x, hot_y, rgba);
};

struct MonitorInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  PROTO_RECORD(MonitorInfo, width, height, primary);
};

enum class ScreenUnavailable : std::uint32_t { NoSession, NoDisplay, NoEncoder, SessionChanging, HelperFailed };
constexpr std::uint32_t wire_count(ScreenUnavailable) { return 5; }
// The variant's name, which is also how log lines show it: "NoSession", "NoDisplay", …
std::string_view screen_unavailable_name(ScreenUnavailable reason);

namespace video {
struct StartView {
  PROTO_RECORD(StartView);
};
struct StopView {
  PROTO_RECORD(StopView);
};
struct Ack {
  std::uint32_t seq = 0;
  PROTO_RECORD(Ack, seq);
};
struct RequestKeyframe {
  PROTO_RECORD(RequestKeyframe);
};
struct StreamStart {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string encoder;
  PROTO_RECORD(StreamStart, width, height, encoder);
};
struct VideoFrame {
  std::uint32_t seq = 0;
  bool keyframe = false;
  Bytes data;  // H.264 Annex B
  PROTO_RECORD(VideoFrame, seq, keyframe, data);
};
struct Cursor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  std::optional<CursorShape> shape;  // only when it changed
  PROTO_RECORD(Cursor, x, y, visible, shape);
};
struct Unavailable {
  ScreenUnavailable reason = ScreenUnavailable::NoSession;
  std::string message;
  PROTO_RECORD(Unavailable, reason, message);
};
struct Stats {
  std::uint8_t fps = 0;
  std::uint32_t kbps = 0;
  std::uint32_t rtt_ms = 0;
  PROTO_RECORD(Stats, fps, kbps, rtt_ms);
};
struct Notice {
  std::string text;
  PROTO_RECORD(Notice, text);
};
struct SetPrivacy {
  bool blank = false;
  bool lock = false;
  PROTO_RECORD(SetPrivacy, blank, lock);
};
struct PrivacyState {
  bool blank = false;
  bool lock = false;
  PROTO_RECORD(PrivacyState, blank, lock);
};
struct SelectMonitor {
  std::optional<std::uint32_t> index;  // absent: only send the list
  PROTO_RECORD(SelectMonitor, index);
};
// `current` is not checked against the list.
struct Monitors {
  std::vector<MonitorInfo> monitors;
  std::uint32_t current = 0;
  PROTO_RECORD(Monitors, monitors, current);
};
struct MaxBitrate {
  std::uint32_t kbps = 0;
  PROTO_RECORD(MaxBitrate, kbps);
};
}  // namespace video

struct VideoMsg
    : std::variant<video::StartView, video::StopView, video::Ack, video::RequestKeyframe, video::StreamStart,
                   video::VideoFrame, video::Cursor, video::Unavailable, video::Stats, video::Notice, video::SetPrivacy,
                   video::PrivacyState, video::SelectMonitor, video::Monitors, video::MaxBitrate> {
  using variant::variant;
};

// ---- Input: viewer to agent only

enum class PointerButton : std::uint32_t { Left, Right, Middle, X1, X2 };
constexpr std::uint32_t wire_count(PointerButton) { return 5; }

namespace input {
struct MouseMove {  // 0..65535 across the captured monitor on each axis
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  PROTO_RECORD(MouseMove, x, y);
};
struct MouseButton {
  PointerButton button = PointerButton::Left;
  bool down = false;
  PROTO_RECORD(MouseButton, button, down);
};
struct Wheel {
  std::int16_t delta = 0;  // 120 per notch
  bool horizontal = false;
  PROTO_RECORD(Wheel, delta, horizontal);
};
struct Key {
  std::uint16_t scan = 0;
  bool extended = false;
  std::uint8_t vk = 0;  // Windows virtual-key code
  bool down = false;
  PROTO_RECORD(Key, scan, extended, vk, down);
};
struct ReleaseAll {
  PROTO_RECORD(ReleaseAll);
};
struct CtrlAltDel {
  PROTO_RECORD(CtrlAltDel);
};
}  // namespace input

struct InputMsg : std::variant<input::MouseMove, input::MouseButton, input::Wheel, input::Key, input::ReleaseAll,
                               input::CtrlAltDel> {
  using variant::variant;
};

// ---- Clipboard

namespace clipboard {
struct Text {
  std::string text;
  PROTO_RECORD(Text, text);
};
}  // namespace clipboard

struct ClipboardMsg : std::variant<clipboard::Text> {
  using variant::variant;
};

Bytes encode_control_msg(const ControlMsg& msg);
[[nodiscard]] std::expected<ControlMsg, DecodeError> decode_control_msg(std::span<const std::uint8_t> payload);
Bytes encode_command_msg(const CommandMsg& msg);
[[nodiscard]] std::expected<CommandMsg, DecodeError> decode_command_msg(std::span<const std::uint8_t> payload);
Bytes encode_file_msg(const FileMsg& msg);
[[nodiscard]] std::expected<FileMsg, DecodeError> decode_file_msg(std::span<const std::uint8_t> payload);
// A Chunk without copying its data. file_chunk_head gives the bytes encode_file_msg writes before the data
// of a Chunk of `size` bytes, so that the data can be put straight after them. find_file_chunk gives the id
// of a payload that is one whole, well-formed Chunk and where its data begins; anything else is nullopt,
// for decode_file_msg to read (or refuse) as usual.
Bytes file_chunk_head(std::uint32_t id, std::size_t size);
struct ChunkAt {
  std::uint32_t id = 0;
  std::size_t data_at = 0;
  bool operator==(const ChunkAt&) const = default;
};
std::optional<ChunkAt> find_file_chunk(std::span<const std::uint8_t> payload);
Bytes encode_video_msg(const VideoMsg& msg);
// The bytes encode_video_msg writes for a VideoFrame of these fields, with `data` copied once, straight from
// where it lies, so that no VideoFrame has to be built around a copy of it first.
Bytes encode_video_frame(std::uint32_t seq, bool keyframe, std::span<const std::uint8_t> data);
[[nodiscard]] std::expected<VideoMsg, DecodeError> decode_video_msg(std::span<const std::uint8_t> payload);
Bytes encode_input_msg(const InputMsg& msg);
[[nodiscard]] std::expected<InputMsg, DecodeError> decode_input_msg(std::span<const std::uint8_t> payload);
Bytes encode_clipboard_msg(const ClipboardMsg& msg);
[[nodiscard]] std::expected<ClipboardMsg, DecodeError> decode_clipboard_msg(std::span<const std::uint8_t> payload);

}  // namespace proto
