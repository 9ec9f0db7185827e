#pragma once
// Request payloads and result types of the control protocol. JSON member
// names are listed once per type in json_fields().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/uuid.hpp"
#include "proto/codec.hpp"

namespace tovik::proto {

// The request types of authenticated connections, as the router names them.
namespace request_type {
inline constexpr std::string_view kHealthGet = "health.get";
inline constexpr std::string_view kCapabilitiesGet = "capabilities.get";
inline constexpr std::string_view kSessionList = "session.list";
inline constexpr std::string_view kSessionCreate = "session.create";
inline constexpr std::string_view kSessionAttach = "session.attach";
inline constexpr std::string_view kSessionDetach = "session.detach";
inline constexpr std::string_view kSessionTakeover = "session.takeover";
inline constexpr std::string_view kSessionInterrupt = "session.interrupt";
inline constexpr std::string_view kSessionEnd = "session.end";
inline constexpr std::string_view kTerminalResize = "terminal.resize";
inline constexpr std::string_view kFoldersList = "folders.list";
inline constexpr std::string_view kFoldersCreate = "folders.create";
inline constexpr std::string_view kDeviceRevoke = "device.revoke";
}  // namespace request_type

// The messages of a connection before it is authenticated.
namespace login_type {
inline constexpr std::string_view kPairRequest = "pair.request";
inline constexpr std::string_view kAuthHello = "auth.hello";
inline constexpr std::string_view kAuthResponse = "auth.response";
}  // namespace login_type

using common::Uuid;

// Replay limits and page size that phones are told about.
inline constexpr std::uint64_t kReplayBytesPerSession = 8 * 1024 * 1024;
inline constexpr std::uint64_t kTotalBufferBytes = 64 * 1024 * 1024;
inline constexpr std::uint64_t kScrollbackDefaultLines = 5000;
inline constexpr std::uint64_t kFolderPageSize = 200;

// ---- shared records ----

enum class ShellKind { Pwsh7, WindowsPowershell, Posix };
template <>
struct EnumWire<ShellKind> {
  static constexpr std::array<std::pair<ShellKind, std::string_view>, 3> names{{
      {ShellKind::Pwsh7, "pwsh7"},
      {ShellKind::WindowsPowershell, "windows-powershell"},
      {ShellKind::Posix, "posix"},
  }};
};

struct ShellInfo {
  std::string id;
  std::string name;
  std::string exe_path;
  std::string version;
  bool available = false;
  ShellKind kind = ShellKind::Posix;
  static constexpr auto json_fields() {
    return std::tuple{field("id", &ShellInfo::id),           field("name", &ShellInfo::name),
                      field("exePath", &ShellInfo::exe_path), field("version", &ShellInfo::version),
                      field("available", &ShellInfo::available), field("kind", &ShellInfo::kind)};
  }
};

enum class SessionState { Running, Exited };
template <>
struct EnumWire<SessionState> {
  static constexpr std::array<std::pair<SessionState, std::string_view>, 2> names{{
      {SessionState::Running, "running"},
      {SessionState::Exited, "exited"},
  }};
};

struct SessionSummary {
  Uuid session_id;
  std::uint64_t generation = 0;
  std::string project_path;
  std::optional<std::string> label;
  ShellInfo shell;
  SessionState state = SessionState::Running;
  bool attached = false;
  std::optional<Uuid> input_lease_owner;
  std::uint64_t output_cursor = 0;
  std::int64_t started_at = 0;
  std::optional<std::int32_t> exit_status;
  static constexpr auto json_fields() {
    using S = SessionSummary;
    return std::tuple{field("sessionId", &S::session_id),       field("generation", &S::generation),
                      field("projectPath", &S::project_path),   field("label", &S::label),
                      field("shell", &S::shell),                field("state", &S::state),
                      field("attached", &S::attached),          field("inputLeaseOwner", &S::input_lease_owner),
                      field("outputCursor", &S::output_cursor), field("startedAt", &S::started_at),
                      field("exitStatus", &S::exit_status)};
  }
};

struct OutputGapInfo {
  std::uint64_t dropped_before_seq = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("droppedBeforeSeq", &OutputGapInfo::dropped_before_seq)};
  }
};

struct SnapshotSpan {
  std::string text;
  std::uint16_t fg = 256;  // palette index 0..255, 256 = default colour
  std::uint16_t bg = 256;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool inverse = false;
  static constexpr auto json_fields() {
    using S = SnapshotSpan;
    return std::tuple{field("text", &S::text),           field("fg", &S::fg),
                      field("bg", &S::bg),               field("bold", &S::bold),
                      field("italic", &S::italic),       field("underline", &S::underline),
                      field("inverse", &S::inverse)};
  }
  friend bool operator==(const SnapshotSpan&, const SnapshotSpan&) = default;
};

struct SnapshotLine {
  std::vector<SnapshotSpan> spans;
  static constexpr auto json_fields() { return std::tuple{field("spans", &SnapshotLine::spans)}; }
  friend bool operator==(const SnapshotLine&, const SnapshotLine&) = default;
};

struct SnapshotCursor {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool visible = true;
  static constexpr auto json_fields() {
    return std::tuple{field("x", &SnapshotCursor::x), field("y", &SnapshotCursor::y),
                      field("visible", &SnapshotCursor::visible)};
  }
  friend bool operator==(const SnapshotCursor&, const SnapshotCursor&) = default;
};

struct SnapshotModes {
  bool alt_screen = false;
  bool bracketed_paste = false;
  bool app_cursor_keys = false;
  bool wraparound = true;
  static constexpr auto json_fields() {
    using M = SnapshotModes;
    return std::tuple{field("altScreen", &M::alt_screen), field("bracketedPaste", &M::bracketed_paste),
                      field("appCursorKeys", &M::app_cursor_keys), field("wraparound", &M::wraparound)};
  }
  friend bool operator==(const SnapshotModes&, const SnapshotModes&) = default;
};

struct TerminalSnapshot {
  std::string format = "vt-json";
  std::uint32_t version = 1;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  SnapshotCursor cursor;
  SnapshotModes modes;
  std::vector<SnapshotLine> screen;
  std::optional<std::vector<SnapshotLine>> alt_screen;
  static constexpr auto json_fields() {
    using T = TerminalSnapshot;
    return std::tuple{field("format", &T::format), field("version", &T::version),
                      field("rows", &T::rows),     field("cols", &T::cols),
                      field("cursor", &T::cursor), field("modes", &T::modes),
                      field("screen", &T::screen), field("altScreen", &T::alt_screen)};
  }
  friend bool operator==(const TerminalSnapshot&, const TerminalSnapshot&) = default;
};

// How an attaching phone catches up; written as an object whose "mode" names the variant.
struct ReplayResume {
  std::uint64_t from_seq = 0;
  std::uint64_t to_seq = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("fromSeq", &ReplayResume::from_seq), field("toSeq", &ReplayResume::to_seq)};
  }
};
struct SnapshotResume {
  TerminalSnapshot snapshot;
  std::uint64_t from_seq = 0;
  std::uint64_t to_seq = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("snapshot", &SnapshotResume::snapshot),
                      field("fromSeq", &SnapshotResume::from_seq), field("toSeq", &SnapshotResume::to_seq)};
  }
};
using ResumeMode = std::variant<ReplayResume, SnapshotResume>;

template <>
struct JsonCodec<ResumeMode> {
  static Decoded<ResumeMode> decode(const JsonValue& v);
  static JsonValue encode(const ResumeMode& v);
};

// ---- requests ----

struct NoPayload {
  static constexpr auto json_fields() { return std::tuple{}; }
};

struct SessionCreateReq {
  std::string project_path;
  std::optional<std::string> label;
  std::string shell_id;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  static constexpr auto json_fields() {
    using R = SessionCreateReq;
    return std::tuple{field("projectPath", &R::project_path), field("label", &R::label),
                      field("shellId", &R::shell_id), field("rows", &R::rows), field("cols", &R::cols)};
  }
};

struct SessionAttachReq {
  Uuid session_id;
  std::uint64_t generation = 0;
  std::uint64_t last_ack_seq = 0;
  bool client_state_valid = false;
  bool want_input_lease = false;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  static constexpr auto json_fields() {
    using R = SessionAttachReq;
    return std::tuple{field("sessionId", &R::session_id),
                      field("generation", &R::generation),
                      field("lastAckSeq", &R::last_ack_seq),
                      field("clientStateValid", &R::client_state_valid),
                      field("wantInputLease", &R::want_input_lease),
                      field("rows", &R::rows),
                      field("cols", &R::cols)};
  }
};

enum class DetachReason { User, Background, Network };
template <>
struct EnumWire<DetachReason> {
  static constexpr std::array<std::pair<DetachReason, std::string_view>, 3> names{{
      {DetachReason::User, "user"},
      {DetachReason::Background, "background"},
      {DetachReason::Network, "network"},
  }};
};

struct SessionDetachReq {
  Uuid session_id;
  std::uint64_t generation = 0;
  std::uint64_t last_ack_seq = 0;
  DetachReason reason = DetachReason::User;
  static constexpr auto json_fields() {
    using R = SessionDetachReq;
    return std::tuple{field("sessionId", &R::session_id), field("generation", &R::generation),
                      field("lastAckSeq", &R::last_ack_seq), field("reason", &R::reason)};
  }
};

// session.takeover and session.interrupt name a session and nothing more.
struct SessionRef {
  Uuid session_id;
  std::uint64_t generation = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("sessionId", &SessionRef::session_id),
                      field("generation", &SessionRef::generation)};
  }
};
using TakeoverReq = SessionRef;
using InterruptReq = SessionRef;

struct SessionEndReq {
  Uuid session_id;
  std::uint64_t generation = 0;
  Uuid confirm_session_id;
  static constexpr auto json_fields() {
    using R = SessionEndReq;
    return std::tuple{field("sessionId", &R::session_id), field("generation", &R::generation),
                      field("confirmSessionId", &R::confirm_session_id)};
  }
};

struct ResizeReq {
  Uuid session_id;
  std::uint64_t generation = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  static constexpr auto json_fields() {
    using R = ResizeReq;
    return std::tuple{field("sessionId", &R::session_id), field("generation", &R::generation),
                      field("rows", &R::rows), field("cols", &R::cols)};
  }
};

struct FoldersListReq {
  std::optional<std::string> parent_path;
  bool show_hidden = false;
  std::optional<std::string> cursor;
  static constexpr auto json_fields() {
    using R = FoldersListReq;
    return std::tuple{field("parentPath", &R::parent_path), field("showHidden", &R::show_hidden),
                      field("cursor", &R::cursor)};
  }
};

struct FoldersCreateReq {
  std::string parent_path;
  std::string name;
  static constexpr auto json_fields() {
    return std::tuple{field("parentPath", &FoldersCreateReq::parent_path),
                      field("name", &FoldersCreateReq::name)};
  }
};

struct DeviceRevokeReq {
  Uuid device_id;
  static constexpr auto json_fields() { return std::tuple{field("deviceId", &DeviceRevokeReq::device_id)}; }
};

// ---- results ----

struct EmptyResult {
  static constexpr auto json_fields() { return std::tuple{}; }
};
using SessionDetachResult = EmptyResult;
using InterruptResult = EmptyResult;
using ResizeResult = EmptyResult;

struct SessionCreateResult {
  Uuid session_id;
  std::uint64_t generation = 0;
  ShellInfo shell;
  std::string canonical_path;
  std::int64_t started_at = 0;
  static constexpr auto json_fields() {
    using R = SessionCreateResult;
    return std::tuple{field("sessionId", &R::session_id), field("generation", &R::generation),
                      field("shell", &R::shell), field("canonicalPath", &R::canonical_path),
                      field("startedAt", &R::started_at)};
  }
};

struct SessionAttachResult {
  Uuid session_id;
  std::uint64_t generation = 0;
  bool input_lease_granted = false;
  std::optional<Uuid> input_lease_owner;
  ResumeMode resume;
  std::optional<OutputGapInfo> gap;
  static constexpr auto json_fields() {
    using R = SessionAttachResult;
    return std::tuple{field("sessionId", &R::session_id),
                      field("generation", &R::generation),
                      field("inputLeaseGranted", &R::input_lease_granted),
                      field("inputLeaseOwner", &R::input_lease_owner),
                      field("resume", &R::resume),
                      field("gap", &R::gap)};
  }
};

struct TakeoverResult {
  bool input_lease_granted = true;
  static constexpr auto json_fields() {
    return std::tuple{field("inputLeaseGranted", &TakeoverResult::input_lease_granted)};
  }
};

struct SessionEndResult {
  bool terminated = true;
  std::vector<std::string> escaped_processes;
  static constexpr auto json_fields() {
    return std::tuple{field("terminated", &SessionEndResult::terminated),
                      field("escapedProcesses", &SessionEndResult::escaped_processes)};
  }
};

struct SessionListResult {
  std::vector<SessionSummary> sessions;
  static constexpr auto json_fields() { return std::tuple{field("sessions", &SessionListResult::sessions)}; }
};

struct FolderItem {
  std::string name;
  std::string path;
  bool hidden = false;
  bool reparse_point = false;
  bool accessible = false;
  static constexpr auto json_fields() {
    using F = FolderItem;
    return std::tuple{field("name", &F::name), field("path", &F::path), field("hidden", &F::hidden),
                      field("reparsePoint", &F::reparse_point), field("accessible", &F::accessible)};
  }
};

struct FoldersListResult {
  std::string parent_canonical;
  std::vector<FolderItem> items;
  std::optional<std::string> next_cursor;
  static constexpr auto json_fields() {
    using F = FoldersListResult;
    return std::tuple{field("parentCanonical", &F::parent_canonical), field("items", &F::items),
                      field("nextCursor", &F::next_cursor)};
  }
};

struct FoldersCreateResult {
  std::string canonical_path;
  bool created = true;
  static constexpr auto json_fields() {
    return std::tuple{field("canonicalPath", &FoldersCreateResult::canonical_path),
                      field("created", &FoldersCreateResult::created)};
  }
};

struct DeviceRevokeResult {
  bool revoked = true;
  static constexpr auto json_fields() { return std::tuple{field("revoked", &DeviceRevokeResult::revoked)}; }
};

struct HealthResult {
  std::string status = "ok";
  std::string version;
  std::uint64_t uptime_sec = 0;
  std::uint64_t sessions_running = 0;
  bool remote_access_paused = false;
  static constexpr auto json_fields() {
    using H = HealthResult;
    return std::tuple{field("status", &H::status), field("version", &H::version),
                      field("uptimeSec", &H::uptime_sec), field("sessionsRunning", &H::sessions_running),
                      field("remoteAccessPaused", &H::remote_access_paused)};
  }
};

struct OsInfo {
  std::string name;
  std::string version;
  std::string arch;
  static constexpr auto json_fields() {
    return std::tuple{field("name", &OsInfo::name), field("version", &OsInfo::version),
                      field("arch", &OsInfo::arch)};
  }
};

struct Limits {
  std::uint64_t max_sessions = 0;
  std::uint64_t replay_bytes_per_session = kReplayBytesPerSession;
  std::uint64_t total_buffer_bytes = kTotalBufferBytes;
  std::uint64_t scrollback_default_lines = kScrollbackDefaultLines;
  std::uint64_t folder_page_size = kFolderPageSize;
  static constexpr auto json_fields() {
    using L = Limits;
    return std::tuple{field("maxSessions", &L::max_sessions),
                      field("replayBytesPerSession", &L::replay_bytes_per_session),
                      field("totalBufferBytes", &L::total_buffer_bytes),
                      field("scrollbackDefaultLines", &L::scrollback_default_lines),
                      field("folderPageSize", &L::folder_page_size)};
  }
};

struct CapabilitiesResult {
  std::uint32_t protocol_version = 1;
  OsInfo os;
  std::vector<ShellInfo> shells;
  Limits limits;
  std::vector<std::string> terminal_modes{"utf8",         "ansi-color",      "cursor",     "erase",
                                          "alt-screen",   "bracketed-paste", "mouse-basic"};
  static constexpr auto json_fields() {
    using C = CapabilitiesResult;
    return std::tuple{field("protocolVersion", &C::protocol_version), field("os", &C::os),
                      field("shells", &C::shells), field("limits", &C::limits),
                      field("terminalModes", &C::terminal_modes)};
  }
};

}  // namespace tovik::proto
