// The native carrier: a peer connection of the program's own (GStreamer's webrtcbin) with the
// session's five channels, driven by the page's carrier commands. Received records and events go
// back to the page framed on its message channel, in order.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program.h"
#include "window_shell.h"

namespace norvo {

inline constexpr uint8_t kEventFrame = 255;
inline constexpr size_t kLowWater = 256 * 1024;
// The session's channels: ctl, in, mv, vid, file.
inline constexpr int kChannelCount = 5;
// A frame's header on the page's message channel: kind (u8), length (u32).
inline constexpr size_t kFrameHeader = 1 + 4;
// A page send's header before its record: carrier id (u32), channel (u8).
inline constexpr size_t kSendHeader = 4 + 1;

// One frame of the page's message channel: kind, length (u32, big-endian), bytes.
void append_frame(std::vector<uint8_t>& out, uint8_t kind, const uint8_t* bytes, size_t size);

// One page send's raw body: carrier id (u32, big-endian), channel, record. False when too short.
bool read_send_body(const std::vector<uint8_t>& body, uint32_t* id, uint8_t* channel);

// An ICE server of the page's checked list as webrtcbin wants it ("stun://host:port",
// "turn://user:pass@host:port?transport=udp"); "" for one it cannot use.
std::string stun_uri(const std::string& url);
std::string turn_uri(const std::string& url, const std::string& username, const std::string& credential);

class WebrtcCarriers final : public CarrierHost {
 public:
  explicit WebrtcCarriers(WindowShell& shell);
  ~WebrtcCarriers() override;

  bool handle(PageCall& call) override;
  void page_gone(std::string_view window) override;

  struct Carrier;

 private:
  // One page command each; every call is answered.
  void open(PageCall& call);
  void offer(PageCall& call);
  void answer(PageCall& call);
  void candidate(PageCall& call);
  void send(PageCall& call);
  void path(PageCall& call);
  void close_command(PageCall& call);

  void close(uint32_t id);
  // The calling window's carrier that the arguments name, or null.
  Carrier* find(const PageCall& call, const nlohmann::json& args);
  // The call's arguments and the carrier they name; null, and the call refused, when either is missing.
  Carrier* named(PageCall& call, nlohmann::json& args);
  Carrier* live(uint32_t id);
  void flush(Carrier& c);
  void schedule_flush(Carrier& c);
  void pump(Carrier& c);
  bool all_sent(Carrier& c, int channel);
  void report_buffered(Carrier& c, bool all);
  friend struct CarrierSignals;

  WindowShell& shell_;
  std::map<uint32_t, std::unique_ptr<Carrier>> carriers_;
  uint32_t next_id_ = 1;
};

}  // namespace norvo
